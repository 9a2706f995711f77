/*
 * Runs the command-line tools that sign, notarise and package the app as child processes. Each
 * wrapper fixes the argument order and a Read mode, then goes through the local Run helper, which
 * turns the process outcome into a ToolRun; Found alone starts nothing. No call checks that an
 * earlier one happened, so the order is the caller's: a keychain is created and unlocked before a
 * key is imported, an image is signed before it is submitted, and stapled after it is accepted.
 */
#include "app/package/apple_tools.h"

#include "platform/process/process.h"

namespace tavik::package::apple {
namespace {

enum class Read { kStdout, kCombined };

// Only stdout_text is copied into the output, so under kStdout the tool's diagnostics do not mix
// with a listing that the caller parses.
ToolRun Run(std::string program, std::vector<std::string> args, Read read) {
  process::Command cmd{.program = std::move(program),
                       .args = std::move(args),
                       .output = read == Read::kCombined ? process::Output::kCombined : process::Output::kSeparate};
  process::Outcome out = process::Run(cmd, {});
  return {.output = std::move(out.stdout_text), .error = std::move(out.error)};
}

}  // namespace

bool Found(std::string_view tool) { return process::LookPath(tool).has_value(); }

// The identity "-" asks for an ad-hoc signature, which needs no certificate; --deep signs nested
// code in the same call.
ToolRun CodesignAdhoc(const std::string& path) {
  return Run("codesign", {"--force", "--deep", "--sign", "-", path}, Read::kCombined);
}

// Without --deep, nested code has to be signed by calls of its own, innermost first. Notarisation
// requires both the secure timestamp and the hardened runtime.
ToolRun CodesignIdentity(const std::string& identity, const std::string& entitlements, const std::string& path) {
  std::vector<std::string> args = {"--force", "--timestamp", "--options", "runtime"};
  // The option consumes the argument after it, so flag and file are added together or not at all.
  if (!entitlements.empty()) {
    args.push_back("--entitlements");
    args.push_back(entitlements);
  }
  args.insert(args.end(), {"--sign", identity, path});
  return Run("codesign", std::move(args), Read::kCombined);
}

ToolRun CodesignImageAdhoc(const std::string& image) {
  return Run("codesign", {"--force", "--sign", "-", image}, Read::kCombined);
}

ToolRun CodesignImageIdentity(const std::string& identity, const std::string& image) {
  return Run("codesign", {"--force", "--timestamp", "--sign", identity, image}, Read::kCombined);
}

// --wait blocks until processing ends, so this call can take minutes.
ToolRun NotarySubmit(const std::string& image, const std::string& account, const std::string& password,
                     const std::string& team_id) {
  return Run("xcrun",
             {"notarytool", "submit", image, "--apple-id", account, "--password", password, "--team-id", team_id,
              "--wait"},
             Read::kCombined);
}

ToolRun StaplerStaple(const std::string& image) {
  return Run("xcrun", {"stapler", "staple", image}, Read::kCombined);
}

ToolRun SpctlAssess(const std::string& image) {
  return Run("spctl", {"-a", "-t", "open", "--context", "context:primary-signature", "-v", image},
             Read::kCombined);
}

ToolRun ListKeychains() { return Run("security", {"list-keychains", "-d", "user"}, Read::kStdout); }

// -s replaces the whole search list; to add one keychain, pass the existing ones along with it.
ToolRun SetKeychains(const std::vector<std::string>& keychains) {
  std::vector<std::string> args = {"list-keychains", "-d", "user", "-s"};
  args.insert(args.end(), keychains.begin(), keychains.end());
  return Run("security", std::move(args), Read::kCombined);
}

ToolRun DeleteKeychain(const std::string& keychain) {
  return Run("security", {"delete-keychain", keychain}, Read::kCombined);
}

ToolRun CreateKeychain(const std::string& password, const std::string& keychain) {
  return Run("security", {"create-keychain", "-p", password, keychain}, Read::kCombined);
}

// Locks the keychain on sleep (-l) and after a timeout (-u) of 7200 seconds, two hours, so signing
// has to fit in that window.
ToolRun SetKeychainSettings(const std::string& keychain) {
  return Run("security", {"set-keychain-settings", "-lut", "7200", keychain}, Read::kCombined);
}

ToolRun UnlockKeychain(const std::string& password, const std::string& keychain) {
  return Run("security", {"unlock-keychain", "-p", password, keychain}, Read::kCombined);
}

ToolRun ImportP12(const std::string& p12, const std::string& keychain, const std::string& p12_password) {
  return Run("security", {"import", p12, "-k", keychain, "-P", p12_password, "-T", "/usr/bin/codesign"},
             Read::kCombined);
}

// Works on keys already in the keychain, so it comes after ImportP12; without it codesign may stop
// at a permission prompt.
ToolRun AllowCodesignAccess(const std::string& password, const std::string& keychain) {
  return Run("security",
             {"set-key-partition-list", "-S", "apple-tool:,apple:,codesign:", "-s", "-k", password, keychain},
             Read::kCombined);
}

ToolRun ImportCertificate(const std::string& file, const std::string& keychain) {
  return Run("security", {"import", file, "-k", keychain}, Read::kCombined);
}

ToolRun DecodeProfile(const std::string& path) {
  return Run("security", {"cms", "-D", "-i", path}, Read::kStdout);
}

ToolRun FindCodeSigningIdentities() {
  return Run("security", {"find-identity", "-v", "-p", "codesigning"}, Read::kStdout);
}

// In a linked worktree this names the main repository's git directory, not the worktree's own.
ToolRun GitCommonDir() {
  return Run("git", {"rev-parse", "--path-format=absolute", "--git-common-dir"}, Read::kStdout);
}

// -ov replaces an existing image instead of failing.
ToolRun HdiutilCreate(const std::string& src_folder, const std::string& output) {
  return Run("hdiutil",
             {"create", "-volname", "Tavik", "-srcfolder", src_folder, "-format", "UDZO", "-ov", output},
             Read::kCombined);
}

ToolRun IconutilICNS(const std::string& iconset, const std::string& output) {
  return Run("iconutil", {"-c", "icns", iconset, "-o", output}, Read::kCombined);
}

}  // namespace tavik::package::apple
