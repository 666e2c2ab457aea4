#include "cloud/request_urls.h"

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

// Ids from the RTOS and the service are data, never path syntax: each goes
// in as one segment, and ordinary ids go out byte for byte.
TEST(RequestUrlsTest, IdsAreEncodedAsOnePathSegment) {
  struct Case {
    const char* id;
    const char* segment;  // null: refused
  };
  const Case cases[] = {
      {"trip-42", "trip-42"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"6571f0c2e4b0a1b2c3d4e5f6", "6571f0c2e4b0a1b2c3d4e5f6"},
      {"a..b", "a..b"},
      {"...", "..."},
      {"../../../../user/login?singleToken=true#",
       "..%2F..%2F..%2F..%2Fuser%2Flogin%3FsingleToken%3Dtrue%23"},
      {"100%", "100%25"},
      {"a b+c&d=e;f", "a%20b%2Bc%26d%3De%3Bf"},
      {"\x01\x7f\xc3\xa9", "%01%7F%C3%A9"},
      {"", nullptr},
      {".", nullptr},
      {"..", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    PathSegment segment;
    segment.Set("stale");
    const bool sent = EncodePathSegment(c.id, &segment);
    EXPECT_EQ(sent, c.segment != nullptr) << (c.id ? c.id : "(null)");
    EXPECT_EQ(segment, c.segment ? c.segment : "") << (c.id ? c.id : "(null)");
  }
  // The widest id of the record, every byte encoded, still fits.
  const std::string widest(decltype(NodeRecord::trip_id)::kCapacity, '/');
  PathSegment segment;
  EXPECT_TRUE(EncodePathSegment(widest.c_str(), &segment));
  EXPECT_EQ(segment.size(), 3 * widest.size());
}

// A refused id leaves no URL and says why; the mayday endpoint alike.
TEST(RequestUrlsTest, RefusedIdLeavesNoUrl) {
  for (const char* kind : {"MayDay", "Emergency"}) {
    RequestUrl url;
    url.Set("stale");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(FormatTripNodeEventUrl(url, kBase, "..", kind));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "===> refused trip id \"..\": not usable as one URL path segment\n");
    EXPECT_EQ(url, "");
  }
  // A URL that would be cut is not sent either: its end is the endpoint.
  const std::string base(RequestUrl::kCapacity, 'b');
  RequestUrl url;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(FormatTripNodeUrl(url, base.c_str(), "T1"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "===> refused trip id \"T1\": the request URL would not fit\n");
  EXPECT_EQ(url, "");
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
