// Provisioning profiles: decoding, and what the signer takes from the
// property list inside (entitlements, certificate names, team id).
#include <openssl/x509.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <unistd.h>


#include "app/package/apple_signer.h"
#include "app/package/apple_tools.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/temp_dir.h"

namespace tavik::package {
namespace {

// Opens the plist element without closing it; extractEntitlementsXML adds the closing tag.
constexpr std::string_view kPlistHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// The subject's common name of a DER certificate; empty when it does not
// parse or has none.
std::string SubjectCommonName(std::string_view der) {
  // d2i_X509 advances the pointer it is given, so it gets a copy and not the view's own data
  // pointer.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return "";
  std::string cn;
  // The name belongs to the certificate and must not be freed on its own. It is valid only until
  // X509_free, so the text is copied into `cn` first.
  X509_NAME* subject = X509_get_subject_name(cert);
  int i = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (i >= 0) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    // Converts whatever string type the certificate uses into a new UTF-8 buffer, which has to be
    // released with OPENSSL_free. A negative length means failure and leaves `cn` empty.
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n > 0) cn.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  X509_free(cert);
  return cn;
}

// Property lists wrap and indent base64 data, so the whitespace is removed before decoding.
std::string WithoutSpace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') out.push_back(c);
  }
  return out;
}

}  // namespace

// Prefers the plist decoded by the tool and otherwise cuts it out of the raw bytes. Only an
// unreadable file or a missing plist is an error; absent entitlements, certificates or team id
// come back as empty fields.
Result<ProfileInfo> parseProfile(const std::string& path) {
  auto raw = ReadFile(path);
  if (!raw) return Fail(raw.error());
  std::string plist;
  apple::ToolRun decoded = apple::DecodeProfile(path);
  if (decoded.ok() && !decoded.output.empty()) {
    plist = std::move(decoded.output);
  } else {
    // A signed profile carries its property list as plain text inside.
    size_t start = raw->find("<?xml");
    size_t end = raw->find("</plist>");
    if (start != std::string::npos && end != std::string::npos && start < end) {
      // The 8 is the length of "</plist>", so the closing tag is included: with start 100 and end
      // 500 the piece is 408 bytes long.
      plist = raw->substr(start, end + 8 - start);
    }
  }
  if (plist.empty()) return Fail(Errorf("无法从 %s 提取 plist 数据", path));
  return ProfileInfo{.entitlements = extractEntitlementsXML(plist),
                     .cert_names = extractCertCommonNames(plist),
                     .team_id = extractTeamID(plist, "")};
}

std::string extractEntitlementsXML(std::string_view plist) {
  static const RE2 re(R"((?s)<key>Entitlements</key>\s*<dict>(.*?)</dict>)");
  std::string body;
  if (!RE2::PartialMatch(re2::StringPiece(plist.data(), plist.size()), re, &body)) return "";
  // The entitlements are a fragment of the profile, so they get a header and a root dict to stand
  // alone as a file for signing.
  std::string out(kPlistHead);
  out += "<dict>\n";
  out += strings::TrimSpace(body);
  out += "\n</dict>\n</plist>\n";
  return out;
}

std::vector<std::string> extractCertCommonNames(std::string_view plist) {
  static const RE2 array_re(R"((?s)<key>DeveloperCertificates</key>\s*<array>(.*?)</array>)");
  static const RE2 data_re(R"((?s)<data>\s*([A-Za-z0-9+/=\s]+?)\s*</data>)");
  // A view into `plist`, not a copy. Narrowing to this array first keeps data elements under other
  // keys out, and FindAndConsume then moves the view past each match.
  re2::StringPiece array;
  if (!RE2::PartialMatch(re2::StringPiece(plist.data(), plist.size()), array_re, &array)) return {};
  std::vector<std::string> names;
  re2::StringPiece encoded;
  while (RE2::FindAndConsume(&array, data_re, &encoded)) {
    auto der = base64::Std.Decode(WithoutSpace(std::string_view(encoded.data(), encoded.size())));
    // A certificate that can't be decoded or has no common name is skipped, so the result may be
    // shorter than the array.
    if (!der) continue;
    if (std::string cn = SubjectCommonName(*der); !cn.empty()) names.push_back(std::move(cn));
  }
  return names;
}

// Tries the team array, then the single team key, then the parentheses in a certificate name:
// "Apple Development: Example (AB12CD34EF)" gives "AB12CD34EF". The first hit wins, and either
// argument may be empty.
std::string extractTeamID(std::string_view plist, std::string_view identity) {
  static const RE2 team_array(R"((?s)<key>TeamIdentifier</key>\s*<array>\s*<string>([A-Z0-9]{10})</string>)");
  static const RE2 team_key(R"(<key>(?:com\.apple\.developer\.)?team-identifier</key>\s*<string>([A-Z0-9]{10})</string>)");
  static const RE2 in_name(R"(\(([A-Z0-9]{10})\))");
  std::string id;
  if (RE2::PartialMatch(re2::StringPiece(plist.data(), plist.size()), team_array, &id)) return id;
  if (RE2::PartialMatch(re2::StringPiece(plist.data(), plist.size()), team_key, &id)) return id;
  if (RE2::PartialMatch(re2::StringPiece(identity.data(), identity.size()), in_name, &id)) return id;
  return "";
}

Result<std::string> writeTempEntitlements(std::string_view text) {
  // Mode 0600 under a random name; removed again unless it was written whole.
  Result<TempFile> file = TempFile::Make(SystemTempDir(), "tavik-entitlements-", ".plist");
  if (!file) return Fail(file.error());
  if (auto w = WriteAll(file->fd(), text, file->path()); !w) return Fail(w.error());
  // A write error may surface only at close, so the result is checked before the path is handed
  // out.
  if (file->Close() != 0) return Fail(Error::FromErrno("close", file->path(), errno));
  // Gives up the automatic removal; from here the caller has to delete the file, which
  // newAppleSigner does through Cleanups.
  return file->Release();
}

}  // namespace tavik::package
