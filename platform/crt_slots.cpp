// The C runtime's slots of the native tables (see crt_slots.h).
#include "platform/crt_slots.h"

#include <cstdio>
#include <cstdlib>

namespace tavro {

void* crtAllocate(std::size_t size) {
  return std::malloc(size ? size : 1);
}

void crtRelease(void* block) {
  std::free(block);
}

void* crtOpenTextFile(const char* name) {
  if (!name || !*name) return nullptr;
  return std::fopen(name, "r");
}

void crtCloseTextFile(void* file) {
  if (file) std::fclose(static_cast<std::FILE*>(file));
}

char* crtReadLine(char* buffer, int size, void* file) {
  // A size of 1 or less leaves no room for a character, so null comes back without reading.
  if (!buffer || !file || size <= 1) return nullptr;
  return std::fgets(buffer, size, static_cast<std::FILE*>(file));
}

char* crtReadLineTextMode(char* buffer, int size, void* file) {
  if (!buffer || !file || size <= 1) return nullptr;
  auto* f = static_cast<std::FILE*>(file);
  constexpr int kCtrlZ = 0x1A;
  int n = 0;
  // At most size - 1 characters are stored. With size 4 and "ab\r\ncd", the CR LF folds into '\n'
  // as the third character and the line ends.
  while (n < size - 1) {
    int c = std::getc(f);
    if (c == EOF) {
      if (std::ferror(f)) return nullptr;
      break;
    }
    if (c == kCtrlZ) {
      std::ungetc(c, f);  // stays in front: every later read ends here
      break;
    }
    // A CR that is not followed by LF is kept, and the peeked byte is pushed back.
    if (c == '\r') {
      const int next = std::getc(f);
      if (next == '\n')
        c = '\n';
      else if (next != EOF)
        std::ungetc(next, f);
    }
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  // n stays 0 when EOF or Ctrl-Z comes first, so null marks the end, as it does for fgets.
  if (n == 0) return nullptr;
  buffer[n] = '\0';
  return buffer;
}

}  // namespace tavro
