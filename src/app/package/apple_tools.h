// The macOS programs the packaging runs, one function per command line:
// each builds the exact argument vector, runs it through the process layer
// and hands back what the caller reads. Standard output alone where only
// the listing matters (profile decoding, identity listing, keychain search
// list, git); both streams together everywhere else, for error messages.
//
//   if (!apple::Found("codesign")) return {};
//   apple::ToolRun r = apple::CodesignAdhoc(app);
//   if (!r.ok()) return Fail(ToolFailure("codesign " + app, *r.error, r.output));
//
// Secrets (keychain, P12 and Apple passwords) travel only in the argument
// vectors; the process layer's failure texts ("exit status 1") never carry
// arguments, so the errors built from them stay free of secrets.
// Thread-safe: no state between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::package::apple {

struct ToolRun {
  std::string output;          // standard output, or both streams, as the command says
  std::optional<Error> error;  // empty when the program exited with status 0
  bool ok() const { return !error.has_value(); }
};

// True when `tool` is an executable on the search path.
bool Found(std::string_view tool);

// codesign
ToolRun CodesignAdhoc(const std::string& path);  // C1: --force --deep --sign - path
// C2: --force --timestamp --options runtime [--entitlements file] --sign identity path
ToolRun CodesignIdentity(const std::string& identity, const std::string& entitlements, const std::string& path);
ToolRun CodesignImageAdhoc(const std::string& image);                                 // C3
ToolRun CodesignImageIdentity(const std::string& identity, const std::string& image);  // C4

// xcrun and spctl
ToolRun NotarySubmit(const std::string& image, const std::string& account, const std::string& password,
                     const std::string& team_id);  // X1, waits for the verdict
ToolRun StaplerStaple(const std::string& image);   // X2
ToolRun SpctlAssess(const std::string& image);     // X3

// security: keychains (K1 .. K8)
ToolRun ListKeychains();                                         // K1, standard output
ToolRun SetKeychains(const std::vector<std::string>& keychains);  // K2
ToolRun DeleteKeychain(const std::string& keychain);             // K3
ToolRun CreateKeychain(const std::string& password, const std::string& keychain);  // K4
ToolRun SetKeychainSettings(const std::string& keychain);                          // K5
ToolRun UnlockKeychain(const std::string& password, const std::string& keychain);  // K6
ToolRun ImportP12(const std::string& p12, const std::string& keychain, const std::string& p12_password);  // K7
ToolRun AllowCodesignAccess(const std::string& password, const std::string& keychain);                   // K8
ToolRun ImportCertificate(const std::string& file, const std::string& keychain);

// security: profiles and identities, standard output
ToolRun DecodeProfile(const std::string& path);  // cms -D -i path
ToolRun FindCodeSigningIdentities();             // find-identity -v -p codesigning

// git rev-parse --path-format=absolute --git-common-dir, standard output
ToolRun GitCommonDir();

// hdiutil create -volname Tavik -srcfolder <folder> -format UDZO -ov <output>
ToolRun HdiutilCreate(const std::string& src_folder, const std::string& output);
// iconutil -c icns <iconset> -o <output>
ToolRun IconutilICNS(const std::string& iconset, const std::string& output);

}  // namespace tavik::package::apple
