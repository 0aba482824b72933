#include "core/encoding.h"

#include <iconv.h>
#include <cerrno>

#include <fmt/format.h>

namespace orvik {
namespace {

// RAII around one iconv descriptor; each conversion opens its own so the
// functions are safe to call from any thread.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

size_t Utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Cp1251ToUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  Iconv cd("UTF-8", "CP1251");
  // Convert run by run; 0x98, unassigned in Windows-1251, is carried as
  // U+0098 (as Windows itself does) so that it survives a save.
  size_t start = 0;
  auto flush = [&](size_t end) {
    if (end <= start) return;
    std::string_view run = in.substr(start, end - start);
    char* src = const_cast<char*>(run.data());
    size_t src_left = run.size();
    std::string buf(run.size() * 3 + 4, '\0');
    char* dst = buf.data();
    size_t dst_left = buf.size();
    if (iconv(cd.get(), &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1)) {
      // Unreachable for CP1251 apart from 0x98, handled by the caller loop.
      buf.resize(buf.size() - dst_left);
      out += buf;
      out += "\xEF\xBF\xBD";
      return;
    }
    buf.resize(buf.size() - dst_left);
    out += buf;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    if (static_cast<unsigned char>(in[i]) == 0x98) {
      flush(i);
      out += "\xC2\x98";
      start = i + 1;
    }
  }
  flush(in.size());
  return out;
}

namespace {
Result<std::string> Utf8RunToCp1251(std::string_view in);
}  // namespace

Result<std::string> Utf8ToCp1251(std::string_view in) {
  if (!IsValidUtf8(in)) {
    return Error::New("encode windows-1251: invalid UTF-8 input", ErrorKind::kInvalidArgument);
  }
  // U+0098 goes back to the byte it came from; iconv has no mapping for it.
  constexpr std::string_view kU0098 = "\xC2\x98";
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t at = in.find(kU0098, start);
    auto part = Utf8RunToCp1251(
        in.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (!part.ok()) return part.error();
    out += *part;
    if (at == std::string_view::npos) break;
    out += '\x98';
    start = at + kU0098.size();
  }
  return out;
}

namespace {
Result<std::string> Utf8RunToCp1251(std::string_view in) {
  if (!IsValidUtf8(in)) {
    return Error::New("encode windows-1251: invalid UTF-8 input", ErrorKind::kInvalidArgument);
  }
  Iconv cd("CP1251", "UTF-8");
  if (!cd.ok()) return Error::New("encode windows-1251: converter unavailable");
  std::string out(in.size() + 4, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  if (iconv(cd.get(), &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1)) {
    size_t offset = in.size() - src_left;
    // Name the character that could not be represented.
    size_t len = 1;
    auto c = static_cast<unsigned char>(in[offset]);
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    return Error::New(
        fmt::format("encode windows-1251: character \"{}\" at byte {} cannot be represented",
                    in.substr(offset, len), offset),
        ErrorKind::kInvalidArgument);
  }
  out.resize(out.size() - dst_left);
  return out;
}
}  // namespace

DecodedText DecodeTarvelText(std::string_view bytes) {
  if (IsValidUtf8(bytes)) return {std::string(bytes), false};
  return {Cp1251ToUtf8(bytes), true};
}

}  // namespace orvik
