// Values whose escaped form does not fit the int sizes of the interface are
// refused cleanly. These need gigabytes, so they run in the optimised build.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "mexpo.h"
#include "messages.h"
#include "support.h"

#ifndef MEXPO_UNDER_SANITIZER

TEST(LargeValues, EscaperRefusesLengthBeyondInt) {
    // Each quote escapes to two bytes: 2^31 bytes escaped, one past INT_MAX.
    std::string quotes(size_t{1} << 30, '"');
    char dest[4] = "##";
    EXPECT_EQ(mexpo_escape_label_value(quotes.c_str(), nullptr, 0), -1);
    EXPECT_STREQ(mexpo_last_error(), messages::kEscapedValueTooLong);
    EXPECT_EQ(mexpo_escape_label_value(quotes.c_str(), dest, sizeof dest), -1);
    EXPECT_STREQ(dest, "##");
    // INT_MAX escaped bytes: the text fits an int, its NUL no longer does,
    // and the emit functions refuse such a value as well.
    quotes.back() = 'a';
    EXPECT_EQ(mexpo_escape_label_value(quotes.c_str(), nullptr, 0), -1);
    EXPECT_STREQ(mexpo_last_error(), messages::kEscapedValueTooLong);
    quotes.pop_back();  // 2^31 - 2 escaped bytes fit
    EXPECT_EQ(mexpo_escape_label_value(quotes.c_str(), nullptr, 0), INT_MAX - 1);
}

TEST(LargeValues, LabelValueTooLongForLineIsRefused) {
    std::string labels = "{\"v\":\"" + std::string(size_t{INT_MAX}, 'a') + "\"}";
    auto b = testsupport::make_buffer();
    ASSERT_EQ(mexpo_emit_sample(b.get(), "kept", nullptr, 1, 0), 0);
    EXPECT_EQ(mexpo_emit_sample(b.get(), "m", labels.c_str(), 1, 0), -1);
    EXPECT_STREQ(mexpo_last_error(), messages::kEscapedValueTooLong);
    EXPECT_EQ(testsupport::text(b.get()), "kept 1\n");
}

#endif
