// The slots that both native tables fill from the C runtime: the heap and
// the text files of the initialisation file.
//
// The heap and opening and closing a file are the same on Win32 and POSIX.
// Reading a line is not: the Win32 C runtime opens a file for reading in text
// mode, where a CR LF pair already reads as one newline and a Ctrl-Z ends the
// file, so fgets is all it takes; a POSIX C runtime has no text mode, and
// crtReadLineTextMode does that work itself. The two cannot be one: over a
// Win32 text-mode file, the second would turn the CR LF that text mode leaves
// of a CR CR LF into a single newline, where fgets keeps both.
// Defined in crt_slots.cpp.
#ifndef TAVRO_PLATFORM_CRT_SLOTS_H
#define TAVRO_PLATFORM_CRT_SLOTS_H

#include <cstddef>

namespace tavro {

// malloc, with at least one byte, so that a size of 0 is no failure.
void* crtAllocate(std::size_t size);
void crtRelease(void* block);

// fopen for reading ("r": text mode where the C runtime has one); null for a
// null or empty name.
void* crtOpenTextFile(const char* name);
void crtCloseTextFile(void* file);

// fgets, for a file that the C runtime reads in text mode.
char* crtReadLine(char* buffer, int size, void* file);
// fgets as Win32 text mode reads, over a C runtime without text mode: a
// CR LF pair reads as one newline, and a Ctrl-Z ends the file.
char* crtReadLineTextMode(char* buffer, int size, void* file);

}  // namespace tavro

#endif
