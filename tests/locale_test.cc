// Label texts give the same lines and refusals whatever the locale: under
// "C", under a decimal comma (de_DE) and under a decimal point of two bytes
// (ps_AF, U+066B). The locales are compiled with localedef into a temporary
// directory and found through LOCPATH.
#include <gtest/gtest.h>
#include <locale.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "mexpo.h"
#include "messages.h"
#include "support.h"

extern char **environ;

using testsupport::make_buffer;
using testsupport::text;

namespace {

constexpr const char *kParse = messages::kParseLabels;
constexpr const char *kNotObject = messages::kLabelsNotObject;

struct LocaleCase {
    std::string labels;
    std::string expected;  // the line, or "error: " and the message
};

LocaleCase ok(std::string labels, std::string line) { return {std::move(labels), std::move(line)}; }
LocaleCase refused(std::string labels, const char *message) {
    return {std::move(labels), std::string("error: ") + message};
}

std::vector<LocaleCase> cases() {
    const std::string zeros(400, '0');
    return {
        ok(R"({"x":7.3,"z":12345.678})", R"(m{x="7.3",z="12345.678"} 0.25)"),
        ok(R"({"a":0.5,"b":-0.25,"c":-0.0,"d":0.0,"e":10.0,"f":1234567.125})",
           R"(m{a="0.5",b="-0.25",c="-0",d="0",e="10",f="1234567.125"} 0.25)"),
        ok(R"({"a":1e2,"b":1E2,"c":1e+2,"d":1e-2,"e":2.5E-3,"f":-1.5e+10,"g":0e5})",
           R"(m{a="100",b="100",c="100",d="0.01",e="0.0025",f="-15000000000",g="0"} 0.25)"),
        ok(R"({"p":3.14159265358979323846,"q":0.1234567890123456789,"r":123456789012345.6})",
           R"(m{p="3.1415926535898",q="0.12345678901235",r="1.2345678901235e+14"} 0.25)"),
        ok(R"({"i":18446744073709551616,"j":-9223372036854775809,"k":42,"s":"1.5","t":"1,5"})",
           R"(m{i="1.844674407371e+19",j="-9.2233720368548e+18",k="42",s="1.5",t="1,5"} 0.25)"),
        // The largest doubles, and texts just below the rounding edge to infinity.
        ok(R"({"m":1.7976931348623157e308,"n":-1.7976931348623158e308,"o":1.9e307})",
           R"(m{m="1.7976931348623e+308",n="-1.7976931348623e+308",o="1.9e+307"} 0.25)"),
        // Underflow reads as 0 or a subnormal, as strtod gives it.
        ok(R"({"u":1e-400,"v":-1e-400,"w":2e-324,"x":3e-324,"y":4.9e-324,)"
           R"("z":2.2250738585072014e-308})",
           R"(m{u="0",v="-0",w="0",x="4.9406564584125e-324",y="4.9406564584125e-324",)"
           R"(z="2.2250738585072e-308"} 0.25)"),
        // A huge integer part or a long run of zeros, brought back by the exponent.
        ok(R"({"a":1)" + zeros + R"(.5e-300,"b":0.)" + zeros + R"(1e401})",
           R"(m{a="1e+100",b="1"} 0.25)"),
        ok(R"({"a":[1.5,{"b":2.5e10}],"c":1.25,"s":"caf\u00e9"})",
           "m{a=\"\",c=\"1.25\",s=\"caf\xc3\xa9\"} 0.25"),
        // Not a finite double: refused wherever the number stands.
        refused(R"({"u":1.9e308})", kParse),
        refused(R"({"u":1.7976931348623159e308})", kParse),
        refused(R"({"u":-1e309})", kParse),
        refused(R"({"u":1)" + zeros + "}", kParse),
        refused(R"({"u":1)" + zeros + ".5}", kParse),
        refused("8.3e328", kParse),
        refused(R"({"a":"","a":3.0e324})", kParse),
        refused(R"({"a":[1e999]})", kParse),
        refused(R"({"a":{"b":-2.5e400}})", kParse),
        // Malformed numbers, the locale's own decimal marks included.
        refused(R"({"a":1,5})", kParse),
        refused("{\"a\":1\xd9\xab" "5}", kParse),
        refused(R"({"a":1.})", kParse),
        refused(R"({"a":.5})", kParse),
        refused(R"({"a":1.e5})", kParse),
        refused(R"({"a":1e})", kParse),
        refused(R"({"a":01.5})", kParse),
        refused(R"({"a":+1.5})", kParse),
        refused("1.5", kNotObject),
        refused("[-0.0,2e-400]", kNotObject),
        refused(R"({"a":1.5,"a":2.5})", messages::kDuplicateLabelName),
        refused(R"({"1a":1.5})", messages::kInvalidLabelName),
    };
}

// Each case's outcome: the line written, or the message (with the buffer
// left as it was).
std::vector<std::string> run_cases() {
    std::vector<std::string> outcomes;
    for (const auto &c : cases()) {
        auto b = make_buffer();
        int rc = mexpo_emit_sample(b.get(), "m", c.labels.c_str(), 0.25, 0);
        const std::string written = text(b.get());
        if (rc == 0 && !written.empty() && written.back() == '\n') {
            outcomes.push_back(written.substr(0, written.size() - 1));
        } else if (rc == -1 && written.empty()) {
            outcomes.push_back(std::string("error: ") + mexpo_last_error());
        } else {
            outcomes.push_back("rc " + std::to_string(rc) + " wrote " + written);
        }
    }
    return outcomes;
}

void expect_same(const std::vector<std::string> &got, const std::vector<std::string> &want,
                 const std::string &where) {
    const auto table = cases();
    ASSERT_EQ(got.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(got[i], want[i]) << where << ": " << table[i].labels.substr(0, 80);
    }
}

TEST(Locale, CasesUnderC) {
    std::vector<std::string> expected;
    for (const auto &c : cases()) expected.push_back(c.expected);
    expect_same(run_cases(), expected, "C");
}

struct LocaleParam {
    const char *source;         // localedef's input name
    const char *decimal_point;  // what the compiled locale must give
};
void PrintTo(const LocaleParam &p, std::ostream *os) { *os << p.source; }

class UnderLocale : public ::testing::TestWithParam<LocaleParam> {
protected:
    void TearDown() override {
        std::setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // Compiles the locale into a new temporary directory; returns its name,
    // or "" with the test skipped or failed.
    std::string compile_locale() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mexpo-locale-XXXXXX");
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
            return "";
        }
        dir_ = pattern;
        const std::string name = std::string(GetParam().source) + ".UTF-8";
        const std::string out = dir_ + "/" + name;
        std::string arg_i = "-i", arg_f = "-f", charmap = "UTF-8", source = GetParam().source;
        std::string prog = "localedef";
        char *argv[] = {prog.data(), arg_i.data(), source.data(), arg_f.data(), charmap.data(),
                        const_cast<char *>(out.c_str()), nullptr};
        pid_t pid;
        int err = posix_spawnp(&pid, "localedef", nullptr, nullptr, argv, environ);
        if (err == ENOENT) {
            skip_ = true;
            return "";
        }
        if (err != 0) {
            ADD_FAILURE() << "cannot start localedef: " << std::strerror(err);
            return "";
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ADD_FAILURE() << "localedef -i " << source << " -f UTF-8 failed (status " << status
                          << "); its locale sources come with Debian's locales package";
            return "";
        }
        return name;
    }

    bool skip_ = false;
    std::string dir_;
};

TEST_P(UnderLocale, SameOutcomesAsC) {
    const std::vector<std::string> under_c = run_cases();
    const std::string name = compile_locale();
    if (skip_) GTEST_SKIP() << "localedef is not installed: cannot compile the test locales";
    ASSERT_FALSE(name.empty());
    // glibc reads LOCPATH when a locale is loaded, so it is set first.
    ASSERT_EQ(setenv("LOCPATH", dir_.c_str(), 1), 0);

    // The process's locale, as a program that calls setlocale(LC_ALL, "") has.
    ASSERT_NE(std::setlocale(LC_ALL, name.c_str()), nullptr) << name;
    ASSERT_STREQ(localeconv()->decimal_point, GetParam().decimal_point);
    expect_same(run_cases(), under_c, name + " (process)");
    EXPECT_STREQ(localeconv()->decimal_point, GetParam().decimal_point) << "locale changed";

    // The calling thread's own locale, the process's back at "C". (A copy of
    // the process's locale: glibc's newlocale leaks its copy of LOCPATH.)
    locale_t own = duplocale(LC_GLOBAL_LOCALE);
    ASSERT_NE(own, locale_t{}) << name;
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    locale_t before = uselocale(own);
    ASSERT_STREQ(localeconv()->decimal_point, GetParam().decimal_point);
    const std::vector<std::string> under_thread = run_cases();
    EXPECT_EQ(uselocale(before), own) << "thread locale changed";
    freelocale(own);
    expect_same(under_thread, under_c, name + " (thread)");
}

INSTANTIATE_TEST_SUITE_P(Locales, UnderLocale,
                         ::testing::Values(LocaleParam{"de_DE", ","},
                                           LocaleParam{"ps_AF", "\xd9\xab"}),
                         [](const ::testing::TestParamInfo<LocaleParam> &p) {
                             return std::string(p.param.source);
                         });

}  // namespace
