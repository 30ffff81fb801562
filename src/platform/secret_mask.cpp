#include "platform/secret_mask.h"

#include <algorithm>
#include <vector>

#include "platform/quote.h"
#include "platform/url.h"

namespace orvel {

std::string MaskUserInfoPasswords(std::string_view text) {
  std::string out(text);
  for (size_t scheme_end = out.find("://"); scheme_end != std::string::npos;
       scheme_end = out.find("://", scheme_end + 3)) {
    const size_t start = scheme_end + 3;
    const size_t end = std::min(out.find_first_of("/?#\" \t", start), out.size());
    const size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start) continue;
    const size_t colon = out.find(':', start);
    if (colon == std::string::npos || colon > at) continue;
    out.replace(colon + 1, at - colon - 1, kSecretMask);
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

  // One pass over the text: the mask itself is never searched again.
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    const auto form = std::find_if(forms.begin(), forms.end(),
                                   [&](const std::string& f) { return rest.starts_with(f); });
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
