/*
 * Builds the exposition text in one growing string. Starting a family only prepares its head
 * lines; the first sample writes them out, and each sample then adds the family's name, its labels
 * and its value on one line. So a family must be begun before its samples, and its samples must
 * come before the next family begins. The append functions add to the end of the caller's string
 * and keep no state.
 */
#include "prom/text_writer.hpp"

#include <charconv>
#include <cmath>

namespace bv::prom {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `text`, or 0.
size_t validSequenceLength(std::string_view text) {
  // The text must not be empty, since byte 0 is read at once; the loop in appendLabelValue sees to
  // that.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  // The size is tested first so that byte 1 is there to read. The narrowed range then refuses E0
  // 80 80, for example, because 80 is below A0.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

const char* typeName(MetricType type) {
  return type == MetricType::Counter ? "counter" : "gauge";
}

}  // namespace

void appendLabelValue(std::string& out, std::string_view value) {
  while (!value.empty()) {
    const size_t length = validSequenceLength(value);
    if (length == 0) {
      out.append(kReplacement);
      // Only one byte is skipped, so valid text right after a bad byte is kept. Two bad bytes in a
      // row give two replacement characters.
      value.remove_prefix(1);
      continue;
    }
    switch (value.front()) {
      case '\\': out.append("\\\\"); break;
      case '"': out.append("\\\""); break;
      case '\n': out.append("\\n"); break;
      default: out.append(value.substr(0, length));
    }
    value.remove_prefix(length);
  }
}

void appendHelpText(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

void appendValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value > 0 ? "+Inf" : "-Inf");
  } else {
    // The shortest form of a double takes at most 24 characters, so the buffer is large enough and
    // error needs no check.
    char buffer[32];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
  }
}

void TextWriter::family(std::string_view name, MetricType type, std::string_view help) {
  // The name is copied because later samples need it after the caller's view may be gone.
  // Assigning pendingHead_ also discards the head of a family that got no sample.
  name_.assign(name);
  pendingHead_.assign("# HELP ").append(name).append(" ");
  appendHelpText(pendingHead_, help);
  pendingHead_.append("\n# TYPE ").append(name).append(" ").append(typeName(type)).append("\n");
}

void TextWriter::beginSample(std::initializer_list<Label> labels) {
  text_.append(pendingHead_);
  // Emptied once written, so the second and later samples of the family add no head.
  pendingHead_.clear();
  text_.append(name_);
  if (labels.size() == 0) {
    text_.push_back(' ');
    return;
  }
  // The brace serves as the first separator and a comma as the later ones, giving {a="1",b="2"}.
  char separator = '{';
  for (const Label& label : labels) {
    text_.push_back(separator);
    text_.append(label.name).append("=\"");
    appendLabelValue(text_, label.value);
    text_.push_back('"');
    separator = ',';
  }
  text_.append("} ");
}

void TextWriter::sample(std::initializer_list<Label> labels, double value) {
  beginSample(labels);
  appendValue(text_, value);
  text_.push_back('\n');
}

void TextWriter::sample(std::initializer_list<Label> labels, std::uint64_t value) {
  beginSample(labels);
  // The largest 64-bit value has 20 digits. Going through double instead would lose exactness
  // above 2^53.
  char buffer[24];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  text_.append(buffer, end);
  text_.push_back('\n');
}

}  // namespace bv::prom
