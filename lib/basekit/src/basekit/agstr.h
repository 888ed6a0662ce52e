// AGStr: the foundation kit's single-byte text class (a C-string buffer with its length).
// Lengths and positions count bytes. An empty string is either a null buffer or a buffer holding
// only the terminator; IsEmpty treats both alike, the comparisons do not.
#pragma once

#include <cstdarg>
#include <cstddef>

class AGStr {
public:
  AGStr();
  AGStr(const char* text);
  AGStr(const AGStr& other);
  AGStr(char c);
  AGStr(int n);
  AGStr(unsigned int n);
  AGStr(double n);
  AGStr(const char* text, size_t count);  // count bytes; past the text's end they are zero
  virtual ~AGStr();

  AGStr& operator=(const char* text);
  AGStr& operator=(const AGStr& other);
  AGStr& operator=(char c);
  AGStr& operator=(int n);
  AGStr& operator=(unsigned int n);
  AGStr& operator=(double n);

  AGStr& operator+=(const AGStr& other);
  AGStr& operator+=(const char* text);
  AGStr& operator+=(char c);
  AGStr& operator+=(int n);
  AGStr& operator+=(unsigned int n);
  AGStr& operator+=(double n);
  AGStr operator+(const AGStr& other) const;
  AGStr operator+(const char* text) const;
  AGStr operator+(char c) const;
  AGStr operator+(int n) const;
  AGStr operator+(unsigned int n) const;
  AGStr operator+(double n) const;

  size_t GetLength() const;
  bool IsEmpty() const;
  operator char*();
  operator const char*() const;
  const char* GetChar() const;
  char operator[](size_t index) const;
  char& operator[](size_t index);  // extends the text with spaces up to the index
  char* GetBufferSetLength(size_t n);
  void SetLengthByBuffer();

  AGStr Mid(size_t start, size_t count) const;
  AGStr Mid(size_t start) const;
  AGStr Left(size_t n) const;
  AGStr Right(size_t n) const;
  AGStr SpanIncluding(const char* set) const;
  AGStr SpanExcluding(const char* set) const;

  void MakeUpper();
  void MakeLower();
  void MakeReverse();
  int Replace(char oldChar, char newChar);
  int Replace(const char* oldText, const char* newText);
  int Remove(char c);
  int Remove(const char* text);
  int Insert(size_t position, char c);
  int Insert(size_t position, const char* text);
  int Delete(size_t position, size_t count);

  int Find(char c) const;
  int Find(const char* text) const;
  int Find(char c, size_t start) const;
  int Find(const char* text, size_t start) const;
  int ReverseFind(char c) const;
  bool Search(const char* pattern);

  virtual bool operator!=(const char* text) const;
  virtual bool operator==(const char* text) const;
  virtual int CompareNoCase(const char* text) const;
  virtual void toStr(AGStr& out) const;  // appends this text to out
  // Whole-text wildcard match: '?' any one byte, '*' any run of bytes.
  virtual bool Match(const char* pattern, const char* text);

  int Format(const char* format, va_list args);
  int Format(const char* format, ...) __attribute__((format(printf, 2, 3)));

  bool GetVar(bool& out) const;
  bool GetVar(char& out) const;
  bool GetVar(short& out) const;
  bool GetVar(int& out) const;
  bool GetVar(long& out) const;  // 32-bit range
  bool GetVar(float& out) const;
  bool GetVar(double& out) const;
  bool GetVar(unsigned char& out) const;
  bool GetVar(unsigned short& out) const;
  bool GetVar(unsigned int& out) const;
  bool GetVar(unsigned long& out) const;  // 32-bit range

protected:
  // Entered with pattern at a '*'; moves both positions on.
  virtual bool Scan(const char*& pattern, const char*& text);
  virtual void VarToString(double n);
  bool NumericParse(void* target, char type) const;

private:
  void assign(const char* bytes, size_t length);  // a copy of exactly these bytes
  void append(const char* bytes, size_t length);
  void clear();

  size_t length_ = 0;
  char* buffer_ = nullptr;
};

AGStr operator+(const char* text, const AGStr& s);
AGStr operator+(char c, const AGStr& s);
AGStr operator+(double n, const AGStr& s);

AGStr TWFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
