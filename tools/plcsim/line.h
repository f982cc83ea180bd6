// plcsim line: the pseudo-terminal or serial device the simulator answers on.
#pragma once

#include <termios.h>

#include <string>

namespace plcsim {

enum class Parity { kNone, kOdd, kEven, kMark, kSpace };

struct LineSettings {
  unsigned baud = 9600;
  int dataBits = 8;
  Parity parity = Parity::kNone;
  int stopBits = 1;
};

// Bits one byte takes on the line: start bit, data bits, parity bit, stop bits.
int BitsPerByte(const LineSettings& settings);

// "9600 8N1" and the like.
std::string DescribeSettings(const LineSettings& settings);

class Line {
 public:
  Line() = default;
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  ~Line() { Close(); }

  // Creates a new pseudo-terminal in raw mode. The simulator keeps a
  // descriptor of the slave side open itself, so clients can open and close
  // the slave as often as they like without the line hanging up.
  bool OpenPty(const LineSettings& settings, std::string& error);
  // Opens and configures a serial device; its previous settings are restored by Close.
  bool OpenSerial(const std::string& path, const LineSettings& settings, std::string& error);
  // Makes linkPath a symbolic link to the pty's slave; a stale symlink there
  // is replaced, anything else is an error. Close removes it.
  bool MakeLink(const std::string& linkPath, std::string& error);
  // Reopens the kept slave descriptor after the pty reported a hangup.
  void Revive();
  void Close();

  int fd() const { return fd_; }
  bool isPty() const { return pty_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;      // master side of the pty, or the serial device
  int keepFd_ = -1;  // pty slave held open by the simulator
  bool pty_ = false;
  bool restore_ = false;
  termios saved_{};
  std::string path_;      // pty slave or serial device
  std::string linkPath_;  // symlink made by MakeLink
};

}  // namespace plcsim
