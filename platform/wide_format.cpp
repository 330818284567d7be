#include "platform/wide_format.h"

#include <cstdint>
#include <cstring>

#include "platform/text.h"

namespace platform {
namespace {

// Bounded output that silently drops what does not fit.
class Output {
 public:
  Output(WCHAR* buffer, std::size_t capacity)
      : buffer_(capacity == 0 ? nullptr : buffer), limit_(capacity == 0 ? 0 : capacity - 1) {}
  void Put(WCHAR c) {
    if (used_ < limit_) buffer_[used_++] = c;
  }
  void Repeat(WCHAR c, int n) {
    for (int i = 0; i < n; ++i) Put(c);
  }
  std::size_t Finish() {
    if (buffer_ != nullptr) buffer_[used_] = 0;
    return used_;
  }

 private:
  WCHAR* buffer_;
  std::size_t limit_;
  std::size_t used_ = 0;
};

struct FieldFormat {
  bool left = false;
  bool zero = false;
  bool alt = false;
  int width = 0;
  int precision = -1;
  enum class Size { Default, Short, Long, LongLong } size = Size::Default;
};

// Emits `body` (already converted) with the sign/prefix and padding rules of
// printf: zero padding goes between prefix and digits.
void Emit(Output& out, const FieldFormat& field, std::u16string_view prefix, std::u16string_view body) {
  const int length = static_cast<int>(prefix.size() + body.size());
  const int pad = field.width > length ? field.width - length : 0;
  if (!field.left && !field.zero) out.Repeat(u' ', pad);
  for (char16_t c : prefix) out.Put(c);
  if (!field.left && field.zero) out.Repeat(u'0', pad);
  for (char16_t c : body) out.Put(c);
  if (field.left) out.Repeat(u' ', pad);
}

std::u16string Digits(std::uint64_t value, unsigned base, bool upper, int precision) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::u16string text;
  while (value != 0) {
    text.insert(text.begin(), static_cast<char16_t>(digits[value % base]));
    value /= base;
  }
  const int minimum = precision < 0 ? 1 : precision;
  while (static_cast<int>(text.size()) < minimum) text.insert(text.begin(), u'0');
  return text;
}

}  // namespace

std::size_t FormatWideV(WCHAR* buffer, std::size_t capacity, const WCHAR* format, va_list args) {
  Output out(buffer, capacity);
  if (format == nullptr) return out.Finish();
  for (const WCHAR* p = format; *p != 0; ++p) {
    if (*p != u'%') {
      out.Put(*p);
      continue;
    }
    const WCHAR* start = p++;
    FieldFormat field;
    for (;; ++p) {
      if (*p == u'-')
        field.left = true;
      else if (*p == u'0')
        field.zero = true;
      else if (*p == u'#')
        field.alt = true;
      else
        break;
    }
    while (*p >= u'0' && *p <= u'9') field.width = field.width * 10 + (*p++ - u'0');
    if (*p == u'.') {
      ++p;
      field.precision = 0;
      while (*p >= u'0' && *p <= u'9') field.precision = field.precision * 10 + (*p++ - u'0');
    }
    if (*p == u'h') {
      field.size = FieldFormat::Size::Short, ++p;
    } else if (*p == u'l' && p[1] == u'l') {
      field.size = FieldFormat::Size::LongLong, p += 2;
    } else if (*p == u'l') {
      field.size = FieldFormat::Size::Long, ++p;
    } else if (*p == u'I' && p[1] == u'6' && p[2] == u'4') {
      field.size = FieldFormat::Size::LongLong, p += 3;
    }
    if (field.left) field.zero = false;
    const bool wide64 = field.size == FieldFormat::Size::LongLong;
    switch (*p) {
      case u'%':
        out.Put(u'%');
        break;
      case u'd':
      case u'i': {
        const std::int64_t v = wide64 ? va_arg(args, long long) : va_arg(args, int);
        const std::int64_t shortened = field.size == FieldFormat::Size::Short ? static_cast<short>(v) : v;
        const std::uint64_t magnitude =
            shortened < 0 ? 0 - static_cast<std::uint64_t>(shortened) : static_cast<std::uint64_t>(shortened);
        if (field.precision >= 0) field.zero = false;
        Emit(out, field, shortened < 0 ? u"-" : u"", Digits(magnitude, 10, false, field.precision));
        break;
      }
      case u'u':
      case u'x':
      case u'X': {
        std::uint64_t v = wide64 ? va_arg(args, unsigned long long) : va_arg(args, unsigned int);
        if (field.size == FieldFormat::Size::Short) v &= 0xFFFF;
        if (field.precision >= 0) field.zero = false;
        const unsigned base = *p == u'u' ? 10 : 16;
        const bool upper = *p == u'X';
        const std::u16string_view prefix = (field.alt && base == 16 && v != 0) ? (upper ? u"0X" : u"0x") : u"";
        Emit(out, field, prefix, Digits(v, base, upper, field.precision));
        break;
      }
      case u'p': {
        const auto v = reinterpret_cast<std::uintptr_t>(va_arg(args, void*));
        Emit(out, field, u"", Digits(v, 16, true, static_cast<int>(sizeof(void*) * 2)));
        break;
      }
      case u'c':
      case u'C': {
        const int v = va_arg(args, int);
        const bool narrow =
            field.size == FieldFormat::Size::Short || (*p == u'C' && field.size != FieldFormat::Size::Long);
        const char16_t c = narrow ? static_cast<char16_t>(static_cast<unsigned char>(v)) : static_cast<char16_t>(v);
        field.zero = false;
        Emit(out, field, u"", std::u16string_view(&c, 1));
        break;
      }
      case u's':
      case u'S': {
        const bool narrow =
            field.size == FieldFormat::Size::Short || (*p == u'S' && field.size != FieldFormat::Size::Long);
        std::u16string text;
        if (narrow) {
          const char* s = va_arg(args, const char*);
          text = s == nullptr ? u"(null)" : Utf8ToUtf16(s);
        } else {
          const WCHAR* s = va_arg(args, const WCHAR*);
          text = s == nullptr ? u"(null)" : std::u16string(s);
        }
        if (field.precision >= 0 && static_cast<std::size_t>(field.precision) < text.size())
          text.resize(field.precision);
        field.zero = false;
        Emit(out, field, u"", text);
        break;
      }
      default:
        // Unknown or truncated conversion: copy it literally.
        for (const WCHAR* q = start; q <= p && *q != 0; ++q) out.Put(*q);
        if (*p == 0) return out.Finish();
        break;
    }
  }
  return out.Finish();
}

std::size_t FormatWide(WCHAR* buffer, std::size_t capacity, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  const std::size_t n = FormatWideV(buffer, capacity, format, args);
  va_end(args);
  return n;
}

}  // namespace platform

int wvsprintfW(WCHAR* buffer, const WCHAR* format, va_list args) {
  return static_cast<int>(platform::FormatWideV(buffer, 1024, format, args));
}
