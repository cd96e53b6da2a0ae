/*
 * Sees to it that the data folder is ready for use, creating it closed or closing one found open
 * to other accounts. GuardDataFolder gathers facts about the folder, has JudgeDataFolder choose
 * what to do, carries that out and reads the access list back, because a call that succeeds does
 * not prove that the list was kept. Security descriptors are held in a LocalPtr, and the owner and
 * list pointers taken from them point into that memory, so the holder has to live as long as they
 * are used.
 */
#include "internal/platform/data_folder.h"

#include <fmt/format.h>
#include <windows.h>
// The security declarations build on the types of windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "internal/native/native.h"
#include "internal/platform/rights.h"
#include "internal/platform/windows/win32.h"

namespace nimbora::platform {
namespace {

namespace fs = std::filesystem;

// Owned by the administrators; full control for SYSTEM and the administrators, inherited by
// everything created inside; nothing inherited from ProgramData, whose list lets every user add
// files.
constexpr wchar_t kClosedFolder[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// For memory that the Windows security calls allocate with LocalAlloc; delete or free would be the
// wrong release.
struct LocalDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalDeleter>;

// The fallback text equals no real SID, so an unreadable account can never match the two accepted
// ones in ReadSecurity.
std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  const LocalPtr owned(text);
  return windows::Narrow(text);
}

// Covers junctions as well as symbolic links, since both are reparse points. The invalid value has
// to be ruled out first: all its bits are set, so a failed query would otherwise look like a link.
bool IsLink(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

struct Security {
  std::string owner;
  bool closed = false;
};

Result<Security> ReadSecurity(const fs::path& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) {
    return Fail(fmt::format("read the owner and access list of {}: {}", native::TextOf(path),
                            windows::SystemMessage(rc)));
  }
  const LocalPtr owned(descriptor);
  // Starts as closed if there is a list at all: a missing one grants everyone full access. An
  // empty list grants nothing and stays closed.
  Security security{SidText(owner), dacl != nullptr};
  // One allowing entry for another account settles the matter and ends the loop.
  for (DWORD i = 0; security.closed && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return Fail("read an access list entry of " + native::TextOf(path));
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const std::string who = SidText(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
    // The fixed SIDs of SYSTEM and of the Administrators group, compared as SIDs because the
    // account names are translated on localized systems.
    security.closed = who == "S-1-5-18" || who == "S-1-5-32-544";
  }
  return security;
}

// Gives the SID text of the account this process runs as, or an empty text if the token cannot be
// read.
std::string ProcessAccount() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // Called without a buffer just to learn the size, as the SID behind the structure varies in
  // length.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::string account;
  if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    account = SidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  }
  CloseHandle(token);
  return account;
}

// Stops as soon as the facts suffice: a missing folder, a link or a closed folder is returned
// without a listing. Only a folder open to others has its content walked, with the owner of each
// entry.
Result<DataFolderFacts> GatherFacts(const fs::path& dir) {
  DataFolderFacts facts;
  facts.administrator = static_cast<bool>(AdministratorRights());
  facts.self = ProcessAccount();
  std::error_code ec;
  facts.exists = fs::exists(dir, ec);
  if (!facts.exists) return facts;
  facts.link = IsLink(dir);
  if (facts.link) return facts;
  auto security = ReadSecurity(dir);
  if (!security) return Fail(security.error());
  facts.owner = security->owner;
  facts.closed = security->closed;
  if (facts.closed) return facts;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    FolderEntry entry{native::TextOf(it->path()), "", IsLink(it->path())};
    // A link is listed without an owner and not entered, so the walk stays inside the folder and
    // cannot loop.
    if (entry.link) {
      it.disable_recursion_pending();
    } else {
      auto found = ReadSecurity(it->path());
      if (!found) return Fail(found.error());
      entry.owner = found->owner;
    }
    facts.entries.push_back(std::move(entry));
  }
  // A failed start or step of the walk ends the loop like a normal end does; only this check tells
  // them apart.
  if (ec) return Fail(fmt::format("list {}: {}", native::TextOf(dir), native::ErrorText(ec)));
  return facts;
}

Result<LocalPtr> ClosedDescriptor() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kClosedFolder, SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return Fail("build the data folder's access list: " + windows::SystemMessage(GetLastError()));
  }
  return LocalPtr(descriptor);
}

Result<void> Create(const fs::path& dir, PSECURITY_DESCRIPTOR descriptor) {
  std::error_code ec;
  // The folders above are not ours (ProgramData, or the folder a setting names).
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // The list is set as part of the creation, so there is no moment at which the folder exists with
  // inherited rights. The call also fails if the folder has appeared since the facts were
  // gathered. A parent that could not be created shows up here as well.
  if (!CreateDirectoryW(dir.c_str(), &attributes)) {
    return Fail(fmt::format("create the data folder {}: {}", native::TextOf(dir),
                            windows::SystemMessage(GetLastError())));
  }
  return {};
}

// The new list reaches what the folder holds through inheritance.
Result<void> Close(const fs::path& dir, PSECURITY_DESCRIPTOR descriptor) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  std::wstring path = dir.wstring();
  // The protected flag cuts off inheritance from the parent folder; without it the parent's
  // entries would be added to the new list. The owner is not changed.
  const DWORD rc = SetNamedSecurityInfoW(
      path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) {
    return Fail(fmt::format("close the data folder {}: {}", native::TextOf(dir),
                            windows::SystemMessage(rc)));
  }
  return {};
}

}  // namespace

// Returns an error if the folder must not be used, a text if there is something to report, and an
// empty optional if all is as expected.
Result<std::optional<std::string>> GuardDataFolder(const std::string& dir) {
  const fs::path path = native::PathOf(dir);
  auto facts = GatherFacts(path);
  if (!facts) return Fail(facts.error());
  auto action = JudgeDataFolder(dir, *facts);
  if (!action) return Fail(action.error());
  if (*action == DataFolderAction::kUse) return std::optional<std::string>();
  auto descriptor = ClosedDescriptor();
  if (!descriptor) return Fail(descriptor.error());
  const bool create = *action == DataFolderAction::kCreate;
  if (auto done = create ? Create(path, descriptor->get()) : Close(path, descriptor->get());
      !done) {
    return Fail(done.error());
  }
  // A file system without access lists (FAT, or Wine's view of a Unix one) takes the list
  // without a word and keeps none of it.
  auto kept = ReadSecurity(path);
  if (!kept) return Fail(kept.error());
  if (!kept->closed) {
    return std::optional<std::string>(fmt::format(
        "The data folder {} cannot be closed to other users: its file system keeps no access lists",
        dir));
  }
  // A new folder was never open, so there is nothing to report.
  if (create) return std::optional<std::string>();
  return std::optional<std::string>(
      fmt::format("The data folder {} was open to other users; it is now closed to everyone but "
                  "SYSTEM and the administrators",
                  dir));
}

}  // namespace nimbora::platform
