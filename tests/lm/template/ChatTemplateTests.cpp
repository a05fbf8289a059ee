/*
 * Feeds small template sources to ChatTemplate and compares the rendered text or the error message
 * with fixed expectations. Syntax errors are checked by constructing the template alone, and most
 * others by going through render(), which parses and renders in one step. Most tests are tables of
 * sources that must end in a TemplateError, covering bad syntax, runaway loops, oversized values
 * and wrong argument types. A few ordinary templates beside them check that the limits leave
 * normal use alone.
 */
#include "lm/template/ChatTemplate.h"

#include <gtest/gtest.h>

namespace quorvel::lm {
namespace {

// Without a context the template sees an empty object, so a plain name such as c in the tables
// below is undefined.
std::string render(const std::string& source,
                   const nlohmann::ordered_json& context = nlohmann::ordered_json::object()) {
    return ChatTemplate(source).render(context);
}

TEST(ChatTemplateTest, SyntaxErrorsNameTheirLine) {
    struct Case {
        const char* source;
        const char* message;
    };
    const Case cases[] = {
        {"{% for x in xs %}", "missing 'endfor'"},
        {"{% if %}", "(line 1)"},
        {"a\nb\n{{ 1 + }}", "(line 3)"},
        {"{% endif %}", "unexpected 'endif'"},
        {"{% include 'x' %}", "unknown tag 'include'"},
        {"{{ 'abc }}", "unterminated string"},
        {"{# open", "unterminated comment"},
        {"{{ x | }}", "expected a name"},
        {"{{ x ", "unterminated expression"},
        {"{% for x in xs recursive %}{% endfor %}", "not supported"},
        {"{{ x[1:2:3:4] }}", "too many ':'"},
    };
    for (const auto& c : cases) {
        try {
            // Only the constructor runs, so these errors must be raised while parsing, before any
            // rendering.
            ChatTemplate t(c.source);
            ADD_FAILURE() << c.source << ": parsed";
        } catch (const TemplateError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.source << ": " << e.what();
        }
    }
}

TEST(ChatTemplateTest, RaiseExceptionCarriesTheTemplatesMessageUnchanged) {
    try {
        render("{{ raise_exception('Conversation roles must alternate user/assistant') }}");
        ADD_FAILURE() << "rendered";
    } catch (const TemplateError& e) {
        // The whole text is compared, so an added prefix or line number would fail the test.
        EXPECT_STREQ(e.what(), "Conversation roles must alternate user/assistant");
    }
}

// Templates come from downloaded snapshots: a hostile or broken one must fail, not exhaust memory or the stack.
TEST(ChatTemplateTest, RunawayTemplatesStopWithAnError) {
    // Each source hits a different limit. The first would print 100000 * 10000 = 10^9 characters,
    // and the macro calls itself without end. The last prints nothing over 10^10 iterations, so a
    // cap on output alone would not stop it.
    const char* cases[] = {
        "{% for i in range(100000) %}{{ 'x' * 10000 }}{% endfor %}",
        "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}",
        "{{ 'x' * 100000000000 }}",
        "{{ 9223372036854775807 + 1 }}",
        "{{ 1 // 0 }}",
        "{{ range(0, 10000000000) | length }}",
        "{% for a in range(100000) %}{% for b in range(100000) %}{% endfor %}{% endfor %}",
    };
    for (const char* source : cases) EXPECT_THROW(render(source), TemplateError) << source;
    const std::string deepExpression = "{{ " + std::string(100000, '(') + "1" + std::string(100000, ')') + " }}";
    // None of the 20000 blocks is closed, so the depth limit has to trip before the parser gets to
    // complain about a missing endif.
    const std::string deepBlocks = [] {
        std::string s;
        for (int i = 0; i < 20000; ++i) s += "{% if true %}";
        return s;
    }();
    for (const std::string& source : {deepExpression, deepBlocks}) {
        try {
            ChatTemplate t(source);
            ADD_FAILURE() << "parsed";
        } catch (const TemplateError& e) {
            EXPECT_NE(std::string(e.what()).find("nests too deeply"), std::string::npos) << e.what();
        }
    }
}

// Each of these once asked for gigabytes before anything failed; every value a template builds is
// capped as its output is, and the error comes before the memory is taken.
TEST(ChatTemplateTest, ValuesThatWouldOutgrowMemoryStopWithAnError) {
    // Small sources grow fast here: doubling 10^6 characters 40 times gives about 10^18, and nine
    // replacements by 1000 copies give 10^27. Replacing the empty string inserts at 1,000,001
    // places, about 10^8 characters in all. The last two build depth instead of length: a list
    // nested 100000 times, and a namespace that contains itself and so has no finite JSON form.
    const char* cases[] = {
        "{{ 'a'|indent(3000000000) }}",
        "{% set s = namespace(v='x' * 1000000) %}{% for i in range(40) %}{% set s.v = s.v ~ s.v %}{% endfor %}",
        "{% set s = namespace(v='x' * 1000000) %}{% for i in range(40) %}{% set s.v = s.v + s.v %}{% endfor %}",
        "{% set s = namespace(v=[1] * 100000) %}{% for i in range(40) %}{% set s.v = s.v + s.v %}{% endfor %}",
        "{% set s = namespace(v='a') %}{% for i in range(9) %}{% set s.v = s.v|replace('a', 'a' * 1000) %}{% endfor %}",
        "{{ ('x' * 1000000)|replace('', 'y' * 100) }}",
        "{{ [[[[[[[[[[1]]]]]]]]]]|tojson(indent=2000000000) }}",
        "{{ [1]|tojson(indent=9223372036854775807) }}",
        "{% set s = namespace(v=[1]) %}{% for i in range(100000) %}{% set s.v = [s.v] %}{% endfor %}",
        "{% set n = namespace(a=1) %}{% set n.a = n %}{{ n|tojson }}",
    };
    for (const char* source : cases) EXPECT_THROW(render(source), TemplateError) << source;
    // Ordinary uses of the same operations stay as they were.
    EXPECT_EQ(
        render("{{ 'a\nb'|indent(2) }}|{{ 'ab' ~ 'c' }}|{{ 'aXa'|replace('a', 'bb') }}|{{ [[1]]|tojson(indent=1) }}"),
        "a\n  b|abc|bbXbb|[\n [\n  1\n ]\n]");
}

// An argument of the wrong type, or a name the context lacks, is the template's own error (it once
// escaped as std::bad_variant_access, or was converted with undefined behaviour).
TEST(ChatTemplateTest, ArgumentsOfTheWrongTypeAreTemplateErrors) {
    struct Case {
        const char* source;
        const char* message;
    };
    const Case cases[] = {
        {"{{ 'a'|indent(c) }}", "'c' is undefined"},
        {"{{ 'a'|indent([1]) }}", "expected an integer, got 'list'"},
        {"{{ 'a'|indent(1e300) }}", "cannot convert float 1e+300 to integer"},
        {"{{ 1.5|round(c) }}", "'c' is undefined"},
        {"{{ 1.5|round('2') }}", "expected an integer, got 'str'"},
        {"{{ 1.5|round(-1e300) }}", "cannot convert float"},
        {"{{ range(c) }}", "'c' is undefined"},
        {"{{ range(0, 'x') }}", "expected an integer, got 'str'"},
        {"{{ range(0, 5, none) }}", "expected an integer, got 'NoneType'"},
        {"{{ [1]|tojson(indent=1e300) }}", "cannot convert float"},
        {"{{ 'aa'|replace('a', 'b', 1e300) }}", "cannot convert float"},
        {"{{ [1, 2][::'a'] }}", "expected an integer, got 'str'"},
        {"{{ [1, 2][:1e300] }}", "cannot convert float"},
    };
    for (const auto& c : cases) {
        try {
            const std::string out = render(c.source);
            ADD_FAILURE() << c.source << ": rendered " << out;
        } catch (const TemplateError& e) {
            // The expected error is caught first; the handler after it turns other standard
            // exceptions into a failure that names their type, instead of ending the test.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.source << ": " << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.source << ": " << typeid(e).name() << " " << e.what();
        }
    }
    // A step that would carry the counter past the largest integer ends the range instead.
    EXPECT_EQ(render("{{ range(1, 9223372036854775807, 9223372036854775807)|list }}"), "[1]");
    // The lower bound is written as a subtraction because its magnitude, 2^63, does not fit a
    // signed 64-bit literal. From -2 the step would land one below that bound.
    EXPECT_EQ(render("{{ range(-2, -9223372036854775807 - 1, -9223372036854775807)|list }}"), "[-2]");
}

TEST(ChatTemplateTest, ContextValuesKeepTheirJSONTypes) {
    const nlohmann::ordered_json context = {{"flag", false},     {"n", 3},           {"f", 0.5},
                                            {"s", "x"},          {"list", {1, "a"}}, {"obj", {{"z", 1}, {"a", 2}}},
                                            {"nothing", nullptr}};
    // Types show in the output: 3 + 1 prints 4 while 0.5 * 2 prints 1.0, booleans print as in
    // Python, and obj keeps z before a because the context is ordered.
    EXPECT_EQ(render("{{ flag is false }} {{ n + 1 }} {{ f * 2 }} {{ s ~ s }} {{ list[1] }} {{ obj|tojson }} {{ "
                     "nothing is none }}",
                     context),
              "True 4 1.0 xx a {\"z\": 1, \"a\": 2} True");
}

}  // namespace
}  // namespace quorvel::lm
