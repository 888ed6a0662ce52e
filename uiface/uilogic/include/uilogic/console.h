// Console helpers of the console front ends: UTF-8 text printed in the terminal's codeset, arguments taken to
// UTF-8, widths of UTF-8 text, keys and passwords read without echo, a progress bar, the user's language and
// absolute paths. Used from the program's main thread.
#pragma once

#include <uilogic/export.h>

#include <string>

// Formats UTF-8 text and writes it to standard output in the locale's codeset (unchanged when that is UTF-8 or
// unknown, or when the text does not convert). The number of bytes written, 0 on failure.
UILOGIC_API int cli_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats UTF-8 text into *out in the locale's codeset; the number of bytes produced, or 0 with *out unchanged
// when nothing was formatted or converted.
UILOGIC_API int cli_sprintf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A command-line argument in the locale's codeset as UTF-8 (unchanged when it does not convert).
UILOGIC_API void convert_argv_to_utf8(const char* arg, std::string& out);

// Characters of UTF-8 text up to its terminator. A byte that cannot start a character counts as one, and a
// sequence cut short by the terminator as one: the walk never passes the end.
UILOGIC_API int get_utf8_strlen(const char* text);
// Appends blanks up to `width` characters; a longer text stays as it is.
UILOGIC_API void pad_utf8_string(std::string& text, int width);

// One key from the terminal without echo (Ctrl+C arrives as 3); -1 when none could be read.
UILOGIC_API int cli_getch();
// One key without echo; Ctrl+C prints a line break and ends the program with code 0.
UILOGIC_API char read_one_char();
// A line typed without echo, one "*" shown per character (Backspace erases one) into `buffer` of `size` bytes
// (terminated); null when standard input is not a terminal, when `size` is below 2, or when the buffer fills up
// or input ends before Enter (the buffer is then wiped). Ctrl+C still interrupts.
UILOGIC_API char* passgets(char* buffer, unsigned size);
// Turns the terminal's echo of standard input on or off.
UILOGIC_API void SetStdinEcho(bool on);
// Rewrites the line with "\r%3d%% [" then a 60-column bar of "=" and blanks, then "]". `fraction` is in 0..1.
UILOGIC_API void cli_print_progress(double fraction);

// "rus" when the user's locale (LC_ALL, else LC_MESSAGES, else LANG) starts with "ru", else "eng".
UILOGIC_API const char* cli_get_console_lang();
// `path` made absolute against the current folder; empty when the current folder cannot be read.
UILOGIC_API std::string make_abs_path(const char* path);
