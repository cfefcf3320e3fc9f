// The private descriptor of the registry and its data folder.
#include "framework/win32/win32_security.h"

#include "framework/win32/win32_support.h"

namespace Korvane::OS::Win32 {
namespace {

// Builds a security descriptor whose parts live in the object's own members. Build gathers the
// SIDs first, because the size of the ACL depends on their lengths, then adds one inheritable
// full-access entry per trustee, and last ties ACL, descriptor and attributes together by pointer.
// A failed step ends Build at once, before the attributes are filled in.
bool WellKnownSid(WELL_KNOWN_SID_TYPE type, std::vector<unsigned char>& sid) {
  DWORD size = SECURITY_MAX_SID_SIZE;
  sid.assign(size, 0);
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) return false;
  sid.resize(size);
  return true;
}

// The SID of the account the process runs as.
bool ProcessUserSid(std::vector<unsigned char>& sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  const Handle owned(token);
  DWORD size = 0;
  // This call is made only for the size it reports. Its failure is expected with no buffer, so the
  // size is tested and not the result.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return false;
  const PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const DWORD length = GetLengthSid(user);
  // The user's SID lies inside buffer, which is gone after the return, so it is copied out.
  sid.assign(length, 0);
  return CopySid(length, sid.data(), user) != 0;
}

bool SameSid(std::vector<unsigned char>& left, std::vector<unsigned char>& right) {
  return !left.empty() && !right.empty() && EqualSid(left.data(), right.data());
}

}  // namespace

bool PrivateSecurity::Build() {
  if (!WellKnownSid(WinLocalSystemSid, systemSid) ||
      !WellKnownSid(WinBuiltinAdministratorsSid, administratorsSid) || !ProcessUserSid(ownSid)) {
    return false;
  }
  // An empty ownSid keeps the account from getting a second, identical entry below.
  if (SameSid(ownSid, systemSid) || SameSid(ownSid, administratorsSid)) ownSid.clear();

  std::vector<std::vector<unsigned char>*> trustees{&systemSid, &administratorsSid};
  if (!ownSid.empty()) trustees.push_back(&ownSid);
  DWORD size = sizeof(ACL);
  for (const auto* sid : trustees) {
    // The ACE structure already counts the first DWORD of the SID, so that is taken off: SIDs of
    // 12 and 16 bytes give an ACL of 8 + 20 + 24 = 52 bytes.
    size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + static_cast<DWORD>(sid->size());
  }
  size = (size + sizeof(DWORD) - 1) & ~static_cast<DWORD>(sizeof(DWORD) - 1);
  acl.assign(size, 0);
  PACL list = reinterpret_cast<PACL>(acl.data());
  if (!InitializeAcl(list, size, ACL_REVISION)) return false;
  // Files and folders made below a private folder take the same entries.
  for (auto* sid : trustees) {
    if (!AddAccessAllowedAceEx(list, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                               FILE_ALL_ACCESS, sid->data())) {
      return false;
    }
  }
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) ||
      !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return false;
  }
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = &descriptor;
  attributes.bInheritHandle = FALSE;
  return true;
}

}  // namespace Korvane::OS::Win32
