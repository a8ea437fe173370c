// The protobuf reader as the unit tests call it (support.h): the families of
// hand-encoded buffers come back as text, and a refused buffer comes back as
// the reader's reason, one buffer at a time and in a batch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

using testsupport::decode_protobuf;
using testsupport::decode_protobuf_batch;
using testsupport::ProtobufRefused;

// One delimited family, name NAME (2 bytes), type GAUGE, one metric whose
// gauge is 1: 19 bytes of message after its one-byte length prefix.
std::string gauge_family(const char name[3]) {
    std::string m("\x13\x0a\x02", 3);
    m += name;
    m += std::string("\x18\x01\x22\x0b\x12\x09\x09", 7);
    m += std::string("\x00\x00\x00\x00\x00\x00\xf0\x3f", 8);  // 1.0, little-endian double
    return m;
}

TEST(ProtobufReader, PrintsEachFamilyAsOneLine) {
    std::string two = gauge_family("up") + gauge_family("ab");
    ASSERT_EQ(two.size(), 40u);
    EXPECT_EQ(decode_protobuf(two.data(), two.size()),
              "name: \"up\" type: GAUGE metric { gauge { value: 1.0 } }\n"
              "name: \"ab\" type: GAUGE metric { gauge { value: 1.0 } }\n");
    auto b = testsupport::make_buffer();
    ASSERT_EQ(testsupport::append(b.get(), two.data(), 20), 0);
    EXPECT_EQ(decode_protobuf(b.get()), "name: \"up\" type: GAUGE metric { gauge { value: 1.0 } }\n");
    EXPECT_EQ(decode_protobuf("", 0), "");
}

TEST(ProtobufReader, RefusalCarriesTheReason) {
    std::string cut = gauge_family("up") + gauge_family("ab");
    cut.pop_back();
    try {
        decode_protobuf(cut.data(), cut.size());
        FAIL() << "a cut buffer was read";
    } catch (const ProtobufRefused &e) {
        EXPECT_NE(std::string(e.what()).find("message 2 at byte 20: message of 19 bytes cut off"),
                  std::string::npos)
            << e.what();
    }
    std::string unknown = gauge_family("up");
    unknown[0] = '\x15';
    unknown += "\x48\x01";  // field 9 of MetricFamily: not in metrics.proto
    EXPECT_THROW(decode_protobuf(unknown.data(), unknown.size()), ProtobufRefused);
}

TEST(ProtobufReader, BatchCountsFamiliesAndNamesTheBadBuffer) {
    std::vector<std::string> buffers = {gauge_family("up") + gauge_family("ab"), "", gauge_family("cd")};
    EXPECT_EQ(decode_protobuf_batch(buffers), 3);
    buffers[1] = std::string("\x81\x00", 2);  // a length prefix of 1 in two bytes
    try {
        decode_protobuf_batch(buffers);
        FAIL() << "a padded prefix was read";
    } catch (const ProtobufRefused &e) {
        std::string why = e.what();
        EXPECT_NE(why.find("/buffer-000001: message 1 at byte 0: length prefix not in its shortest form"),
                  std::string::npos)
            << why;
    }
}

}  // namespace
