/*
 * Checks that the status record follows the registration setters and that its JSON form is exact
 * to the byte, including key order, escaping and invalid text.
 */
#include "internal/engine/status.h"

#include <gtest/gtest.h>

#include "internal/engine/cloud/registration.h"

namespace nimbora::engine {
namespace {

TEST(Status, CurrentStatusReflectsRegistrationState) {
  setProbeIsRegistered(true);
  setProbeIsConnected(false);
  setProbeSerialNo("AB12CD34EF");
  const Status status = CurrentStatus();
  EXPECT_TRUE(status.IsRegistered);
  EXPECT_FALSE(status.IsConnected);
  EXPECT_EQ(status.ProbeSerialNo, "AB12CD34EF");
  // This literal has to change together with kAgentVersion.
  EXPECT_EQ(status.ProbeVersion, "26.0725");
  EXPECT_EQ(status.Uptime, "0m");  // a test program is minutes young at most
  // The registration state is shared by the whole process, so it is put back for tests that run
  // later in the same program.
  setProbeIsRegistered(false);
  setProbeSerialNo("");
}

TEST(Status, JSONIsCompactWithMembersInOrder) {
  Status status;
  status.IsRegistered = true;
  status.IsConnected = false;
  status.ProbeSerialNo = "AB12CD34EF";
  status.ProbeVersion = "26.0725";
  status.Uptime = "1d 1h 1m";
  EXPECT_EQ(ToJSON(status),
            R"({"isRegistered":true,"isConnected":false,"probeSerialNo":"AB12CD34EF",)"
            R"("probeVersion":"26.0725","uptime":"1d 1h 1m"})");
  // A default record still writes all five keys, with false or empty text as values.
  EXPECT_EQ(ToJSON(Status{}),
            R"({"isRegistered":false,"isConnected":false,"probeSerialNo":"","probeVersion":"",)"
            R"("uptime":""})");
  // Text is escaped, and bytes that are not UTF-8 cannot break the reply.
  status.ProbeSerialNo = "a\"b\xff";
  // The quote comes out escaped, and the lone byte ff becomes ef bf bd, which is U+FFFD in UTF-8.
  EXPECT_NE(ToJSON(status).find("\"probeSerialNo\":\"a\\\"b\xef\xbf\xbd\""), std::string::npos);
}

}  // namespace
}  // namespace nimbora::engine
