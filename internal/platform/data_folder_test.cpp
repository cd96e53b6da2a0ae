/*
 * Checks JudgeDataFolder through made-up facts, so no real folder, account or Windows call is
 * involved. One test covers the facts that lead to an action, the other those that lead to a
 * refusal and its message. Found builds the facts of an existing folder, and each table row varies
 * what matters to its case.
 */
#include "internal/platform/data_folder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbora::platform {
namespace {

constexpr char kSystem[] = "S-1-5-18";
constexpr char kAdministrators[] = "S-1-5-32-544";
// Accepted as an owner only because Found also stores it as facts.self; it is not one of the fixed
// identifiers JudgeDataFolder knows.
constexpr char kSelf[] = "S-1-5-21-1-2-3-500";
constexpr char kOrdinaryUser[] = "S-1-5-21-1-2-3-1001";

// Sets administrator and exists so that judging gets past its first two checks; link stays false,
// and a test that wants a linked folder sets it afterwards.
DataFolderFacts Found(std::string owner, bool closed, std::vector<FolderEntry> entries = {}) {
  DataFolderFacts facts;
  facts.administrator = true;
  facts.self = kSelf;
  facts.exists = true;
  facts.owner = std::move(owner);
  facts.closed = closed;
  facts.entries = std::move(entries);
  return facts;
}

TEST(JudgeDataFolder, UsesCreatesOrClosesWhatAdministratorsAloneCouldHaveMade) {
  // With exists left false, kCreate is returned before the empty owner is compared with anything.
  DataFolderFacts missing;
  missing.administrator = true;
  struct Case {
    const char* name;
    DataFolderFacts facts;
    DataFolderAction action;
  };
  const std::vector<Case> cases = {
      {"missing", missing, DataFolderAction::kCreate},
      {"closed, the administrators'", Found(kAdministrators, true), DataFolderAction::kUse},
      {"closed, made by this account", Found(kSelf, true), DataFolderAction::kUse},
      // Nobody else could have added anything, so what is inside is not even looked at.
      {"closed", Found(kSystem, true, {{"x", kOrdinaryUser, true}}), DataFolderAction::kUse},
      {"open, holding only the agent's own files",
       Found(kSystem, false, {{"NBStore.db", kSystem, false}, {"logs", kSelf, false}}),
       DataFolderAction::kClose},
  };
  for (const auto& c : cases) {
    auto action = JudgeDataFolder("C:\\ProgramData\\Nimbora", c.facts);
    // Must be an ASSERT: the next line dereferences the result, which holds an action only on
    // success.
    ASSERT_TRUE(action) << c.name << ": " << action.error().message();
    EXPECT_EQ(*action, c.action) << c.name;
  }
}

TEST(JudgeDataFolder, RefusesWhatAnotherUserMayHavePlanted) {
  // All defaults, so the folder does not exist either; the refusal shows that the administrator
  // check precedes the one for a missing folder.
  DataFolderFacts not_elevated;
  // Closed and owned by SYSTEM, so the link is the only thing left to refuse.
  DataFolderFacts link = Found(kSystem, true);
  link.link = true;
  struct Case {
    const char* name;
    DataFolderFacts facts;
    std::string reason;
  };
  // The junction row has an empty owner, which would be refused too; its expected text pins the
  // link check ahead of the owner check for entries.
  const std::vector<Case> cases = {
      {"not elevated", not_elevated,
       "the data folder C:\\ProgramData\\Nimbora is kept for SYSTEM and the administrators: run "
       "from an administrator's console"},
      {"the folder a link", link,
       "the data folder C:\\ProgramData\\Nimbora is a link to another folder, which the agent "
       "does not follow: remove it and start again"},
      {"pre-created by a user", Found(kOrdinaryUser, true),
       "the data folder C:\\ProgramData\\Nimbora belongs to S-1-5-21-1-2-3-1001, not to SYSTEM "
       "or the administrators, and what it holds may have been put there: remove it and start "
       "again"},
      {"open, with a user's database",
       Found(kSystem, false, {{"C:\\ProgramData\\Nimbora\\NBStore.db-wal", kOrdinaryUser, false}}),
       "C:\\ProgramData\\Nimbora\\NBStore.db-wal in the data folder belongs to "
       "S-1-5-21-1-2-3-1001, not to SYSTEM or the administrators, and may have been put there: "
       "remove it and start again"},
      {"open, with logs a junction",
       Found(kSystem, false, {{"C:\\ProgramData\\Nimbora\\logs", "", true}}),
       "C:\\ProgramData\\Nimbora\\logs in the data folder is a link, which the agent does not "
       "follow: remove it and start again"},
  };
  for (const auto& c : cases) {
    auto action = JudgeDataFolder("C:\\ProgramData\\Nimbora", c.facts);
    ASSERT_FALSE(action) << c.name;
    // The whole message is compared, so rewording one in JudgeDataFolder means changing it here as
    // well.
    EXPECT_EQ(action.error().message(), c.reason) << c.name;
  }
}

}  // namespace
}  // namespace nimbora::platform
