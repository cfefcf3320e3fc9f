// The security descriptor of the module's private files and folders on
// Windows (the registry and its data folder): an explicit DACL, protected
// from inheritance, that gives full control to SYSTEM, to the Administrators
// and to the process's own account when it is neither, and to nobody else.
// It is the counterpart of the POSIX modes 0700 and 0600: what a folder under
// %ProgramData% would otherwise inherit lets every user read the list of
// decoys.
//
// Ownership: a `PrivateSecurity` owns its descriptor and the ACL and SIDs it
// points to; the SECURITY_ATTRIBUTES it hands out stay valid while it lives.
// Thread safety: one object per call; nothing is shared.
#pragma once

#include <windows.h>

#include <vector>

namespace Korvane::OS::Win32 {

class PrivateSecurity {
 public:
  PrivateSecurity() = default;
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;

  // Builds the descriptor; false (with the last error set) when a SID or the
  // ACL cannot be made.
  bool Build();
  // The attributes to create with; valid after a successful `Build`.
  SECURITY_ATTRIBUTES* Attributes() { return &attributes; }

 private:
  std::vector<unsigned char> systemSid;
  std::vector<unsigned char> administratorsSid;
  std::vector<unsigned char> ownSid;  // empty when the account is one of the above
  std::vector<unsigned char> acl;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};
};

}  // namespace Korvane::OS::Win32
