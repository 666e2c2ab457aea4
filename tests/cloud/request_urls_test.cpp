#include "request_urls.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* kBase = "https://api.example.test";

TEST(RequestUrlsTest, FlatEndpointsJoinTheirBase) {
  struct Case {
    void (*format)(RequestUrl&, const char*);
    const char* path;
  };
  const Case cases[] = {
      {FormatUserLoginUrl, "/user/login?singleToken=true"},
      {FormatParkingModeUrl, "/device/v2/mode/notifications"},
      {FormatTripInitUrl, "/device/v1/camera/trip/init?deviceType=camera"},
      {FormatTripNodeUploadUrl, "/device/v1/camera/trip/node/upload/init?deviceType=camera"},
      {FormatUploadStatusUrl, "/device/v1/camera/trip/node/upload/status_update?deviceType=camera"},
  };
  for (const Case& c : cases) {
    RequestUrl url;
    c.format(url, kBase);
    EXPECT_EQ(url.view(), std::string(kBase) + c.path);
    // Before the first user-info event the base is empty: the path alone.
    c.format(url, "");
    EXPECT_EQ(url, c.path);
  }
}

// Only the exact word "MayDay" selects the mayday endpoint.
TEST(RequestUrlsTest, NodeEventUrlByNodeKind) {
  struct Case {
    const char* node_kind;
    const char* url;
  };
  const Case cases[] = {
      {"MayDay", "/device/v1/camera/trip/T1/mayday"},
      {"mayday", "/device/v1/camera/trip/T1/node?deviceType=camera&ut=usr"},
      {"MAYDAY", "/device/v1/camera/trip/T1/node?deviceType=camera&ut=usr"},
      {"MayDay ", "/device/v1/camera/trip/T1/node?deviceType=camera&ut=usr"},
      {"Emergency", "/device/v1/camera/trip/T1/node?deviceType=camera&ut=usr"},
      {"", "/device/v1/camera/trip/T1/node?deviceType=camera&ut=usr"},
      {nullptr, "/device/v1/camera/trip/T1/node?deviceType=camera&ut=usr"},
  };
  for (const Case& c : cases) {
    RequestUrl url;
    FormatTripNodeEventUrl(url, "", "T1", c.node_kind);
    EXPECT_EQ(url, c.url) << (c.node_kind ? c.node_kind : "(null)");
  }
}

TEST(RequestUrlsTest, TripNodeUrlCarriesTheTripId) {
  RequestUrl url;
  FormatTripNodeUrl(url, kBase, "trip-42");
  EXPECT_EQ(url.view(),
            std::string(kBase) + "/device/v1/camera/trip/trip-42/node?deviceType=camera&ut=usr");
}

// The longest URL the fields allow (63-character base and trip id) fits,
// and a new URL leaves nothing of a longer earlier one behind.
TEST(RequestUrlsTest, LongestUrlFitsAndNothingStaysBehind) {
  const std::string base(63, 'b');
  const std::string trip(63, 't');
  RequestUrl url;
  FormatTripNodeUrl(url, base.c_str(), trip.c_str());
  EXPECT_EQ(url.size(), 179u);
  FormatTripInitUrl(url, "");
  EXPECT_EQ(url, "/device/v1/camera/trip/init?deviceType=camera");
}

}  // namespace
