// Label sets from JSON text: values, sorting, escaping and every refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "mexpo.h"
#include "core/error.h"
#include "messages.h"
#include "support.h"

using testsupport::make_buffer;
using testsupport::text;

namespace {

using testsupport::CallCase;

// A label text on mexpo_emit_sample: the line it gives, or its refusal.
CallCase ok(std::string labels, std::string line, double value = 1) {
    // The label text is captured by value, so the pointer from c_str() stays valid when the lambda
    // runs later, after ok() has returned. The line feed that ends a sample is added here, so the
    // tables give lines without it. The last argument, 0, leaves the timestamp out of the line.
    return {labels, [labels, value](mexpo_buffer_t *b) {
                return mexpo_emit_sample(b, "m", labels.c_str(), value, 0);
            }, line + "\n"};
}
// The closing true marks the third field as an error message rather than a written line, so no
// line feed is added to it.
CallCase refused(std::string labels, std::string message) {
    return {labels, [labels](mexpo_buffer_t *b) { return mexpo_emit_sample(b, "m", labels.c_str(), 1, 0); },
            std::move(message), true};
}
void check(const CallCase &c) { testsupport::check_call(c); }

// Given for text that is not valid JSON, while kNotObject needs text that parses: "[1,2" gives
// kParse and "[1,2]" gives kNotObject.
constexpr const char *kParse = messages::kParseLabels;
constexpr const char *kNotObject = messages::kLabelsNotObject;
constexpr const char *kBadName = messages::kInvalidLabelName;
constexpr const char *kDuplicate = messages::kDuplicateLabelName;

}  // namespace

// Integers that fit 64 bits, signed or unsigned, keep their digits; other numbers go through a
// double and come out with at most 14 significant digits. So 18446744073709551615 stays whole, but
// one more rounds to 1.8446744073710e+19 and loses its trailing zero. The integer -0 gives "0",
// while -0.0 keeps its sign. Null, arrays and objects give an empty value.
TEST(Labels, ValuesAndSorting) {
    // Names sort by byte value, so capitals come before the underscore and that before small
    // letters: Zone, _z, a, a1, zone. Names inside a nested object are not checked, which is why
    // "bad-name" passes there.
    const CallCase cases[] = {
        ok(R"({"method":"post","code":200})", R"(m{code="200",method="post"} 1)"),
        ok(R"({"zone":"1","Zone":"2","_z":"3","a1":"4","a":"5"})",
           R"(m{Zone="2",_z="3",a="5",a1="4",zone="1"} 1)"),
        ok(R"({"b":true,"c":false,"n":null,"i":-3})", R"(m{b="true",c="false",i="-3",n=""} 1)"),
        ok(R"({"z":-0,"w":1.0,"h":1e2,"g":18446744073709551616})",
           R"(m{g="1.844674407371e+19",h="100",w="1",z="0"} 1)"),
        ok(R"({"big":18446744073709551615,"low":-9223372036854775808})",
           R"(m{big="18446744073709551615",low="-9223372036854775808"} 1)"),
        ok(R"({"neg":-9223372036854775809,"x":123456789012345678,"y":-0.0,"s":1E-7})",
           R"(m{neg="-9.2233720368548e+18",s="1e-07",x="123456789012345678",y="-0"} 1)"),
        ok(R"({"n":0,"m":-1,"d":1234567890123456789,"t":0.1})",
           R"(m{d="1234567890123456789",m="-1",n="0",t="0.1"} 1)"),
        ok(R"({"a":[1,2],"o":{"x":"y"},"e":[],"f":{}})", R"(m{a="",e="",f="",o=""} 1)"),
        ok(R"({"a":{"bad-name":1,"b":[{"c":[]}]}})", R"(m{a=""} 1)"),
        ok(R"({"__name__x":"1","_":"2","__n":"3"})", R"(m{_="2",__n="3",__name__x="1"} 1)"),
        ok(R"({"\u0061":"x"})", R"(m{a="x"} 1)"),
        ok(" \t\r\n{\"a\":\"x\"} \t\r\n", R"(m{a="x"} 1)"),
        ok(R"({ "a" : "x" , "b" : 2 })", R"(m{a="x",b="2"} 1)"),
    };
    for (const auto &c : cases) check(c);
    // Stands outside the table to pass its own sample value; infinity is written as +Inf.
    check(ok(R"({"u":18446744073709551615,"r":1.5e300,"f":0.1,"a":[1,2],"o":{"x":"y"}})",
             R"(m{a="",f="0.1",o="",r="1.5e+300",u="18446744073709551615"} +Inf)",
             std::numeric_limits<double>::infinity()));
}

TEST(Labels, ValueEscaping) {
    const CallCase cases[] = {
        ok(R"({"p":"a\\b"})", R"(m{p="a\\b"} 1)"),
        ok(R"({"p":"two\nlines"})", R"(m{p="two\nlines"} 1)"),
        ok(R"({"room":"lab \"A\""})", R"(m{room="lab \"A\""} 1)"),
        // Tabs, carriage returns and the other short escapes are decoded and
        // written as raw bytes; only \, " and line feed are escaped again.
        ok(R"({"p":"t\tr\rb\bf\fs\/"})", "m{p=\"t\tr\rb\bf\fs/\"} 1"),
        ok(R"({"p":"caf\u00e9 \u2603 \ud83d\ude00"})", "m{p=\"caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80\"} 1"),
        ok("{\"p\":\"caf\xc3\xa9\"}", "m{p=\"caf\xc3\xa9\"} 1"),
        ok(R"({"p":"\u005c\u0022\u000a"})", R"(m{p="\\\"\n"} 1)"),
        ok(R"({"p":""})", R"(m{p=""} 1)"),
    };
    for (const auto &c : cases) check(c);
}

// The whole text must parse before its top-level type is looked at. Only space, tab, carriage
// return and line feed count as white space around it, so a vertical tab, form feed, byte order
// mark or no-break space is a syntax error.
TEST(Labels, RefusedTexts) {
    const CallCase cases[] = {
        refused("[1,2]", kNotObject), refused(R"("x")", kNotObject), refused("42", kNotObject),
        refused("true", kNotObject), refused("null", kNotObject),
        refused(R"({"a":1)", kParse), refused(R"({"a":1} x)", kParse),
        refused(R"({"a":1,})", kParse), refused(R"({"a":1e400})", kParse),
        refused("\v{\"a\":1}", kParse), refused("\xEF\xBB\xBF{\"a\":1}", kParse),
        refused("\f{}", kParse), refused("{}\f", kParse), refused("{\"a\":1}\xc2\xa0", kParse),
        refused("{} {}", kParse), refused("{}//c", kParse), refused("{/*c*/}", kParse),
        refused("{'a':'b'}", kParse), refused("{a:1}", kParse), refused(R"({"a":'b'})", kParse),
        refused("{\"a\":\"x\ty\"}", kParse), refused(R"({"a":"\x41"})", kParse),
        refused(R"({"a":"\ud800"})", kParse),
        // A value holding a NUL cannot be written whole as a C text.
        refused(R"({"p":"ab\u0000cd"})", kParse), refused(R"({"q":"\u0000"})", kParse), refused("{\"a\":\"\xff\"}", kParse),
        refused("{\"a\":\"\xc3\"}", kParse),
        refused(R"({"a":+1})", kParse), refused(R"({"a":01})", kParse),
        refused(R"({"a":1.})", kParse), refused(R"({"a":.5})", kParse),
        refused(R"({"a":0x10})", kParse), refused(R"({"a":NaN})", kParse),
        refused(R"({"a":Infinity})", kParse), refused(R"({"a":-})", kParse),
        refused(R"({"a":True})", kParse), refused(R"({"a":nul})", kParse),
        refused(R"({"a":"x)", kParse), refused(R"({"a":[1,2})", kParse), refused("[1,2", kParse),
        refused(R"({"a" "x"})", kParse), refused(R"({"a":"x" "b":"y"})", kParse),
        refused("{", kParse), refused("}", kParse),
        // The fast scanner has to give up at the end of the text without
        // reading past it: truncations right after each token.
        refused(R"({"a":tru)", kParse), refused(R"({"a":fals)", kParse), refused(R"({"a":t)", kParse),
        refused(R"({"a":"x\)", kParse), refused(R"({"a)", kParse), refused(R"({"a":12)", kParse),
    };
    for (const auto &c : cases) check(c);
    check(ok("{\"a\":1} \n ", R"(m{a="1"} 1)"));
    // Underflow is accepted and reads as 0, whereas 1e400 in the table above overflows a double
    // and is refused.
    check(ok("{\"a\":1e-400}", R"(m{a="0"} 1)"));
}

// Refusals come in a fixed order: syntax of the whole text, then each name, then duplicates. That
// is why a repeated "a" followed by "9" reports the bad name. A colon is refused here, though
// metric names may hold one.
TEST(Labels, LabelNames) {
    const CallCase cases[] = {
        refused(R"({"a:b":"x"})", kBadName), refused(R"({"bad-name":"x"})", kBadName),
        refused(R"({"":"x"})", kBadName), refused(R"({"9lives":"x"})", kBadName),
        refused(R"({"ok":"1","9lives":"2"})", kBadName),
        refused(R"({"a\u002db":"x"})", kBadName),
        refused(R"({"\u0000":"x"})", kBadName),
        // The name is tested over all its decoded bytes, NUL included.
        refused(R"({"a\u0000b":"x"})", kBadName),
        refused(R"({"caf\u00e9":"x"})", kBadName), refused("{\"caf\xc3\xa9\":\"x\"}", kBadName),
        // Reserved by the format for the metric name.
        refused(R"({"__name__":"x"})", kBadName),
        refused(R"({"\u005f_name__":"x"})", kBadName),
        // Duplicates, also when spelled differently, after the per-member checks.
        refused(R"({"a":"1","a":"2"})", kDuplicate),
        refused(R"({"a":"1","\u0061":"2"})", kDuplicate),
        refused(R"({"b":1,"a":2,"c":3,"a":4})", kDuplicate),
        refused(R"({"a":"1","a":"2","9":"3"})", kBadName),
        // A refusal inside nested values is never looked at, but the text
        // must still be valid JSON.
        refused(R"({"a":{"b":1,}})", kParse),
        // The first member in document order decides: a bad name before a
        // syntax error is still a syntax error, as the whole text is read first.
        refused(R"({"bad-name":1,})", kParse),
    };
    for (const auto &c : cases) check(c);
}

TEST(Labels, ManyLabelsAreSortedAndChecked) {
    std::string labels = "{";
    std::string expected = "m{";
    // Adding 1000 gives each number four digits, so byte order equals numeric order; without it
    // k10 would sort before k2. The members run from k1099 down to k1000, the reverse of the
    // expected output, and the last one, i = 0, closes the object instead of adding a comma.
    for (int i = 99; i >= 0; --i) {
        labels += "\"k" + std::to_string(1000 + i) + "\":" + std::to_string(i) + (i ? "," : "}");
    }
    for (int i = 0; i < 100; ++i) {
        expected += "k" + std::to_string(1000 + i) + "=\"" + std::to_string(i) + "\"" +
                    (i < 99 ? "," : "} 1");
    }
    check(ok(labels, expected));
    // Cuts the closing brace and appends a second k1050 at the end, far from the first one, so
    // comparing only neighbours in the input would not find it.
    std::string dup = labels.substr(0, labels.size() - 1) + ",\"k1050\":7}";
    check(refused(dup, kDuplicate));
}

TEST(Escaper, Cases) {
    const char src[] = "a\"b\\c\n";
    char dest[16];
    // The filler shows which bytes a call has written.
    std::memset(dest, '#', sizeof dest);
    // Clears any message left by an earlier call, so that the check after the measuring calls
    // means something.
    mexpo::set_error("");
    // The six source bytes hold three that need a backslash, the quote, the backslash and the line
    // feed, which makes 9. The NUL is not counted.
    EXPECT_EQ(mexpo_escape_label_value(src, nullptr, 0), 9);
    // With a null destination the size is ignored, and a size of 0 measures even when a
    // destination is given.
    EXPECT_EQ(mexpo_escape_label_value(src, nullptr, 100), 9);
    EXPECT_EQ(mexpo_escape_label_value(src, dest, 0), 9);
    EXPECT_EQ(dest[0], '#');
    EXPECT_STREQ(mexpo_last_error(), "");  // measuring stores nothing
    // Nine bytes hold the text but not its NUL, so the call is refused before anything is written;
    // ten are enough.
    EXPECT_EQ(mexpo_escape_label_value(src, dest, 9), -1);
    EXPECT_STREQ(mexpo_last_error(), messages::kEscapeDestTooSmall);
    EXPECT_EQ(dest[0], '#');
    EXPECT_EQ(mexpo_escape_label_value(src, dest, 10), 9);
    // The explicit length brings the closing NUL into the comparison, and the next check shows
    // that nothing was written after it.
    EXPECT_EQ(std::string(dest, 10), std::string("a\\\"b\\\\c\\n\0", 10));
    EXPECT_EQ(dest[10], '#');

    const char raw[] = "t\tr\r\x01\xc3\xa9";
    // Tab, carriage return, other control bytes and UTF-8 pass through unchanged, so the length
    // stays 7.
    EXPECT_EQ(mexpo_escape_label_value(raw, dest, sizeof dest), 7);
    EXPECT_STREQ(dest, raw);

    std::memset(dest, '#', sizeof dest);
    EXPECT_EQ(mexpo_escape_label_value("", dest, 1), 0);
    EXPECT_EQ(dest[0], '\0');
    std::memset(dest, '#', sizeof dest);
    // A null text is escaped like an empty one: length 0, and a lone NUL if there is room.
    EXPECT_EQ(mexpo_escape_label_value(nullptr, dest, 1), 0);
    EXPECT_EQ(dest[0], '\0');
    std::memset(dest, '#', sizeof dest);
    EXPECT_EQ(mexpo_escape_label_value(nullptr, dest, 0), 0);
    EXPECT_EQ(mexpo_escape_label_value(nullptr, nullptr, 5), 0);
    EXPECT_EQ(dest[0], '#');
}
