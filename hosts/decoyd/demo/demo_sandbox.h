// The demo's sandbox: a drive root with two user profiles holding ordinary
// files, a data folder and the rules file, all in one folder that decoyd
// made and marked as its own; nothing outside it is touched.
//
// Ownership: the sandbox removes its folder when asked; it never removes a
// folder that does not carry its mark.
// Thread safety: one thread.
#pragma once

#include <string>
#include <vector>

namespace Decoyd {

class DemoSandbox {
 public:
  // Makes (or empties, when it carries the mark) `folder`; an empty text
  // picks the default place. False with `error` set when the folder is in
  // use by something else or cannot be made.
  bool Create(const std::string& folder, std::string& error);
  // Removes the sandbox folder and everything in it.
  void Remove();

  const std::string& Root() const { return root; }
  std::string Drive() const { return root + "/c"; }
  std::string DataFolder() const { return root + "/data"; }
  std::string ProfileRoot() const { return root + "/c/Users"; }
  std::string RulesFile() const { return root + "/c/.decoyRules"; }
  // The profile whose user the demo runs as.
  static const char* CurrentUser() { return "alice"; }
  // Every ordinary file made, absolute.
  const std::vector<std::string>& UserFiles() const { return userFiles; }

 private:
  std::string root;
  std::vector<std::string> userFiles;
};

}  // namespace Decoyd
