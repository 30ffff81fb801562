#include "platform/secret_mask.h"

#include <algorithm>
#include <vector>

#include "platform/ascii.h"
#include "platform/quote.h"
#include "platform/url.h"

namespace orvel {

std::vector<std::pair<size_t, size_t>> UserInfoPasswordSpans(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t scheme_end = text.find("://"); scheme_end != std::string_view::npos;
       scheme_end = text.find("://", scheme_end + 3)) {
    const size_t start = scheme_end + 3;
    const size_t end = std::min(text.find_first_of("/?#\" \t", start), text.size());
    const size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string_view::npos || at < start) continue;
    const size_t colon = text.find(':', start);
    if (colon == std::string_view::npos || colon > at) continue;
    spans.emplace_back(colon + 1, at - colon - 1);
  }
  return spans;
}

std::string MaskUserInfoPasswords(std::string_view text) {
  std::string out(text);
  const auto spans = UserInfoPasswordSpans(text);
  for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
    out.replace(span->first, span->second, kSecretMask);
  }
  return out;
}

std::string MaskToken(std::string_view text, std::string_view token) {
  if (token.empty()) return std::string(text);
  const std::string quoted = QuoteString(token);
  std::vector<std::string> forms = {std::string(token), QueryEscape(token), PathEscape(token),
                                    quoted.substr(1, quoted.size() - 2)};
  // Longest first, so that a form that contains another is masked whole.
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });

  const bool whole_values_only = token.size() < kShortTokenLength;
  const auto stands_alone = [&](size_t at, size_t size) {
    const auto in_word = [](char c) {
      return IsAsciiAlpha(c) || IsAsciiDigit(c) || static_cast<unsigned char>(c) >= 0x80;
    };
    return (at == 0 || !in_word(text[at - 1])) &&
           (at + size == text.size() || !in_word(text[at + size]));
  };
  // One pass over the text: the mask itself is never searched again.
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    const auto form = std::find_if(forms.begin(), forms.end(), [&](const std::string& f) {
      return rest.starts_with(f) && (!whole_values_only || stands_alone(i, f.size()));
    });
    if (form != forms.end()) {
      out += kSecretMask;
      i += form->size();
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

std::string MaskSecrets(std::string_view text, std::string_view token) {
  return MaskUserInfoPasswords(MaskToken(text, token));
}

}  // namespace orvel
