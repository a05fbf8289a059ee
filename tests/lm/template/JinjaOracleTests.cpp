// Our Jinja interpreter against Debian's python3-jinja2, configured as Hugging Face tooling
// configures it (tools/oracles/render-jinja.py). A missing oracle fails these tests.

#include "lm/tokenizer/OracleProcess.h"

#include "lm/template/ChatTemplate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

namespace quorvel::lm {
namespace {

using nlohmann::ordered_json;
using testing::oraclesDirectory;
using testing::qwen3ModelFolder;
using testing::runOracle;

// One template to be rendered by both sides. The name serves only to label failures.
struct Case {
    std::string name;
    std::string source;
    ordered_json context;
};

// What our side produced: the text, or the error message.
struct Outcome {
    // When false, text holds the error message instead of rendered output.
    bool ok = false;
    std::string text;
};

// Parsing and rendering share one try block, so a template that fails at either stage becomes an
// ordinary outcome to compare with Python's. Exceptions of other types are not caught and fail the
// whole test.
Outcome renderOurs(const Case& c) {
    try {
        return {true, ChatTemplate(c.source).render(c.context)};
    } catch (const TemplateError& e) {
        return {false, e.what()};
    }
}

// Sends the whole batch to a single Python process as one JSON array, which avoids starting an
// interpreter for each of several hundred cases. The reply is an array in the same order, where
// each entry carries either "text" or "error".
std::vector<ordered_json> renderWithPython(const std::vector<Case>& cases) {
    ordered_json input = ordered_json::array();
    for (const auto& c : cases) input.push_back({{"template", c.source}, {"context", c.context}});
    const auto result =
        runOracle({"/usr/bin/python3", (oraclesDirectory() / "render-jinja.py").string()}, input.dump());
    // A template that fails in Python is reported inside the reply, so a nonzero exit code means
    // the oracle itself did not work. Throwing fails the test instead of letting it pass without a
    // comparison.
    if (result.exitCode != 0)
        throw std::runtime_error("python3-jinja2 oracle failed (install it with tools/install-deps): " + result.err);
    return ordered_json::parse(result.out).get<std::vector<ordered_json>>();
}

// Where Python renders, our text must be identical. Where Python fails, we must fail too, but our
// wording is free, because the interpreter's own messages are not meant to copy Python's. The
// exception is a message the template raised itself.
void expectSameAsPython(const std::vector<Case>& cases) {
    const auto expected = renderWithPython(cases);
    // The loop indexes both lists with the same i, so differing sizes must stop the test here.
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Outcome ours = renderOurs(cases[i]);
        if (expected[i].contains("text")) {
            // Checked apart from the text, so that a failure on our side shows its error message
            // next to the case name.
            EXPECT_TRUE(ours.ok) << cases[i].name << ": " << ours.text;
            EXPECT_EQ(ours.text, expected[i]["text"].get<std::string>()) << cases[i].name;
            continue;
        }
        const std::string error = expected[i]["error"].get<std::string>();
        EXPECT_FALSE(ours.ok) << cases[i].name << ": python failed with " << error << " but we rendered " << ours.text;
        // A template's own raise_exception message must come through unchanged.
        const std::string prefix = "TemplateError: ";
        // rfind with position 0 looks at the start alone, so this is a prefix test. From
        // "TemplateError: Bad role: x" the part compared with our message is "Bad role: x".
        if (error.rfind(prefix, 0) == 0) {
            EXPECT_EQ(ours.text, error.substr(prefix.size())) << cases[i].name;
        }
    }
}

ordered_json msg(const char* role, const ordered_json& content) { return {{"role", role}, {"content", content}}; }

// The template is stored as a JSON string, so parsing the file also undoes its escapes and gives
// the source as the interpreter must see it. A missing chat_template key throws and fails the
// test.
std::string qwen3Template() {
    std::ifstream in(qwen3ModelFolder() / "tokenizer_config.json");
    if (!in) throw std::runtime_error("the Qwen3 tokenizer_config.json is missing: run tools/install-deps");
    std::stringstream text;
    text << in.rdbuf();
    return ordered_json::parse(text.str()).at("chat_template").get<std::string>();
}

TEST(JinjaOracleTest, RealQwen3TemplateMatches) {
    const std::string source = qwen3Template();
    const ordered_json system = msg("system", "You clean up dictated text.");
    const ordered_json user = msg("user", "  so um, we meet at 3pm?  ");
    // The explicit array() is needed because a braced list of key-value pairs would become an
    // object. The description mixes umlauts, a dash and quotation marks, so that JSON output has
    // to agree on what is escaped and what is kept.
    const ordered_json tools = ordered_json::array(
        {{{"type", "function"},
          {"function",
           {{"name", "get_weather"},
            {"description", "Wetter für einen Ort — \"heute\""},
            {"parameters",
             {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}, {"required", {"city"}}}}}}}});
    // The two calls differ in shape on purpose. The first nests name and arguments under
    // "function" and gives the arguments as an object; the second has them at the top level, with
    // the arguments already a JSON string.
    const ordered_json toolCall = {
        {"role", "assistant"},
        {"content", ""},
        {"tool_calls",
         ordered_json::array({{{"function", {{"name", "get_weather"}, {"arguments", {{"city", "Köln"}}}}}},
                              {{"name", "raw"}, {"arguments", "{\"x\": 1}"}}})}};
    // enable_thinking appears as false, as true and not at all, since a template can tell an
    // absent flag from a false one. The histories hold reasoning both inside the content and in a
    // field of its own. The last user message in the tool case is wrapped like a tool response.
    // With no messages, success or failure are both acceptable as long as Python does the same.
    std::vector<Case> cases = {
        {"system and user, thinking off",
         source,
         {{"messages", {system, user}}, {"add_generation_prompt", true}, {"enable_thinking", false}}},
        {"user only, thinking on",
         source,
         {{"messages", {user}}, {"add_generation_prompt", true}, {"enable_thinking", true}}},
        {"no flag, no generation prompt", source, {{"messages", {system, user}}, {"add_generation_prompt", false}}},
        {"history with reasoning",
         source,
         {{"messages",
           {system, msg("user", "first"), msg("assistant", "<think>\nplan it\n</think>\n\nFirst answer."),
            msg("user", "second"), msg("assistant", "<think>\nagain\n</think>\n\nSecond answer.")}},
          {"add_generation_prompt", false}}},
        {"reasoning_content field",
         source,
         {{"messages",
           {msg("user", "q"), {{"role", "assistant"}, {"content", "answer"}, {"reasoning_content", "why\n"}}}},
          {"add_generation_prompt", true}}},
        {"tools and tool calls",
         source,
         {{"messages",
           {system, msg("user", "Weather?"), toolCall, msg("tool", "{\"temp\": 21}"), msg("tool", "second result"),
            msg("user", "<tool_response>\nnot a query\n</tool_response>")}},
          {"tools", tools},
          {"add_generation_prompt", true},
          {"enable_thinking", false}}},
        {"unicode and white space kept",
         source,
         {{"messages", {msg("system", "\n\tSystem ✓\n"), msg("user", "日本語 🙂\n\n")}},
          {"add_generation_prompt", true}}},
        {"no messages at all", source, {{"messages", ordered_json::array()}, {"add_generation_prompt", true}}},
    };
    expectSameAsPython(cases);
}

// In this raw string the \n inside quotes stays a backslash and an n, so the interpreter must
// decode it. A filter binds tighter than +, so "+ message['content'] | trim +" trims the content
// alone and leaves the header's line breaks. Reassigning messages to messages[1:] must hide the
// context's value for the loop that follows.
constexpr const char* kLlamaStyle = R"({{- bos_token }}
{%- if not date_string is defined %}
    {%- set date_string = "26 Jul 2024" %}
{%- endif %}
{%- if messages[0]['role'] == 'system' %}
    {%- set system_message = messages[0]['content']|trim %}
    {%- set messages = messages[1:] %}
{%- else %}
    {%- set system_message = "" %}
{%- endif %}
{{- "<|start_header_id|>system<|end_header_id|>\n\n" }}
{{- "Today Date: " + date_string + "\n\n" }}
{{- system_message }}
{{- "<|eot_id|>" }}
{%- for message in messages %}
    {{- '<|start_header_id|>' + message['role'] + '<|end_header_id|>\n\n'+ message['content'] | trim + '<|eot_id|>' }}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|start_header_id|>assistant<|end_header_id|>\n\n' }}
{%- endif %}
)";

// Some string literals here contain real line breaks, which the minus markers around them must not
// strip. The role check compares "is user" with "index is even": a second user message has index0
// 1, so true != false raises the error. role is set inside an if but used after it, so an if must
// not open a scope of its own.
constexpr const char* kGemmaStyle = R"({{ bos_token }}
{%- if messages[0]['role'] == 'system' -%}
    {%- set first_user_prefix = messages[0]['content'] + '

' -%}
    {%- set loop_messages = messages[1:] -%}
{%- else -%}
    {%- set first_user_prefix = "" -%}
    {%- set loop_messages = messages -%}
{%- endif -%}
{%- for message in loop_messages -%}
    {%- if (message['role'] == 'user') != (loop.index0 % 2 == 0) -%}
        {{ raise_exception("Conversation roles must alternate user/assistant/user/assistant/...") }}
    {%- endif -%}
    {%- if (message['role'] == 'assistant') -%}
        {%- set role = "model" -%}
    {%- else -%}
        {%- set role = message['role'] -%}
    {%- endif -%}
    {{ '<start_of_turn>' + role + '
' + (first_user_prefix if loop.first else "") }}
    {%- if message['content'] is string -%}
        {{ message['content'] | trim }}
    {%- elif message['content'] is iterable -%}
        {%- for item in message['content'] -%}
            {%- if item['type'] == 'image' -%}
                {{ '<start_of_image>' }}
            {%- elif item['type'] == 'text' -%}
                {{ item['text'] | trim }}
            {%- endif -%}
        {%- endfor -%}
    {%- else -%}
        {{ raise_exception("Invalid content type") }}
    {%- endif -%}
    {{ '<end_of_turn>
' }}
{%- endfor -%}
{%- if add_generation_prompt -%}
    {{'<start_of_turn>model
'}}
{%- endif -%}
)";

// The macro's output is passed through trim, so a call has to yield a string that filters accept.
// The default argument is never supplied by the caller. Mappings are excluded explicitly because
// they are iterable too. A system message after the first position raises an error, which tests
// loop.first within a nested block.
constexpr const char* kMacroStyle = R"({%- macro render_content(content, do_vision_count=false) %}
    {%- if content is string %}
        {{- content }}
    {%- elif content is iterable and content is not mapping %}
        {%- for item in content %}
            {%- if 'text' in item %}
                {{- item.text }}
            {%- endif %}
        {%- endfor %}
    {%- else %}
        {{- raise_exception('Unexpected content type.') }}
    {%- endif %}
{%- endmacro %}
{%- for message in messages %}
    {%- set content = render_content(message.content)|trim %}
    {%- if message.role == "system" %}
        {%- if not loop.first %}
            {{- raise_exception('System message must be at the beginning.') }}
        {%- endif %}
        {{- '<|im_start|>system\n' + content + '<|im_end|>\n' }}
    {%- elif message.role == "user" %}
        {{- '<|im_start|>user\n' + content + '<|im_end|>\n' }}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|im_start|>assistant\n' }}
    {%- if enable_thinking is defined and enable_thinking is true %}
        {{- '<think>\n' }}
    {%- else %}
        {{- '<think>\n\n</think>\n\n' }}
    {%- endif %}
{%- endif %}
)";

TEST(JinjaOracleTest, OtherFamiliesTemplatesMatch) {
    const ordered_json system = msg("system", "  Be brief.  ");
    const ordered_json user = msg("user", "\n Hello there \n");
    const ordered_json base = {{"bos_token", "<bos>"}, {"add_generation_prompt", true}};
    // Works on a copy of base, so cases cannot affect each other, and a key given in extra
    // replaces the one from base.
    auto with = [&](ordered_json extra) {
        ordered_json c = base;
        for (auto& [k, v] : extra.items()) c[k] = v;
        return c;
    };
    // Three cases are meant to fail through raise_exception: two user turns in a row, a content
    // that is the number 5, and a system message in second place. For these the message itself is
    // compared. The llama pair covers both sides of the date_string default, and the content parts
    // cover lists that mix text with images.
    std::vector<Case> cases = {
        {"llama: system and user", kLlamaStyle, with({{"messages", {system, user}}})},
        {"llama: user only, own date", kLlamaStyle, with({{"messages", {user}}, {"date_string", "1 Jan 2027"}})},
        {"gemma: system folded into the first turn", kGemmaStyle,
         with({{"messages", {system, user, msg("assistant", " Hi! "), msg("user", "Again")}}})},
        {"gemma: content parts", kGemmaStyle,
         with({{"messages",
                {msg("user", ordered_json::array({{{"type", "image"}}, {{"type", "text"}, {"text", " look "}}}))}}})},
        {"gemma: roles out of order", kGemmaStyle, with({{"messages", {user, user}}})},
        {"gemma: content of the wrong type", kGemmaStyle, with({{"messages", {msg("user", 5)}}})},
        {"macro: trimmed content, thinking off", kMacroStyle,
         with({{"messages", {system, user}}, {"enable_thinking", false}})},
        {"macro: thinking on", kMacroStyle, with({{"messages", {user}}, {"enable_thinking", true}})},
        {"macro: content parts", kMacroStyle,
         with({{"messages",
                {msg("user", ordered_json::array({{{"text", "a "}}, {{"image", "x"}}, {{"text", " b"}}}))}}})},
        {"macro: late system message", kMacroStyle, with({{"messages", {user, system}}})},
    };
    expectSameAsPython(cases);
}

TEST(JinjaOracleTest, LanguageFeaturesMatch) {
    // Two admins around one non-admin make selectattr and rejectattr give different counts, and
    // show whether the order is kept.
    const ordered_json users = ordered_json::array(
        {{{"name", "ann"}, {"admin", true}}, {{"name", "bob"}, {"admin", false}}, {{"name", "cy"}, {"admin", true}}});
    // Holds quotation marks, a non-ASCII letter, a line break, a null and a float, nested in lists
    // and objects, so that the tojson case reaches each kind of value. The keys under params are
    // out of alphabetical order, so sort_keys has a visible effect below the top level too.
    const ordered_json obj = {
        {"name", "wëather \"now\""}, {"params", {{"b", {1, {{"c", nullptr}}}}, {"a", "x\ny"}}}, {"n", 2.5}};
    // b comes before a, so output in insertion order differs from sorted output such as
    // dictsort's.
    const ordered_json d = {{"b", 1}, {"a", 2}};
    const ordered_json xs = {1, 2, 3};
    // Many entries mark places where Python differs from C++. Python floors, so -7 // 2 is -4 and
    // -7 % 3 is 2, where C++ gives -3 and -1. 'héllo'[1:3] counts characters, not bytes. A set
    // inside a loop starts again from the outer value: with a = 1 the loop prints 2 and 3, and a
    // is still 1 afterwards. The last entries include templates that fail in Python, where the
    // error is the expected result.
    std::vector<Case> cases = {
        {"trim_blocks and lstrip_blocks", "{% for x in xs %}\n  {{ x }}\n{% endfor %}\nend", {{"xs", xs}}},
        {"indented if", "  {% if a %}\n    yes\n  {% else %}\n    no\n  {% endif %}\nafter\n", {{"a", false}}},
        {"comments", "a\n  {# note #}\nb\n{#- strip -#}  c {# inline #} d", ordered_json::object()},
        {"plus keeps white space", "a\n  {%+ if true %}x{% endif +%}\ny\n{% if true +%}\nz{% endif %}",
         ordered_json::object()},
        {"minus strips white space", "a   {{- ' b ' -}}   c\n\n{%- if true %} d{% endif -%}\n  e",
         ordered_json::object()},
        {"raw blocks",
         "a {% raw %}{{ not rendered }} {% if %}{% endraw %} b\n  {% raw -%}\n  x  \n  {%- endraw %}\nc\n"
         "  {% raw %}\n  y\n  {% endraw %}\nd",
         ordered_json::object()},
        {"line breaks of any kind", "a\r\n{% if true %}\r\nb\rc\r\n{% endif %}\r\n\r\n", ordered_json::object()},
        {"tag after trimmed newline", "{% if true %}\n    {% if true %}x{% endif %}\n{% endif %}",
         ordered_json::object()},
        {"loop variables",
         "{% for x in xs %}{{ loop.index }}/{{ loop.index0 }}/{{ loop.revindex }}/{{ loop.revindex0 }}/{{ loop.length "
         "}}"
         "{% if loop.first %}F{% endif %}{% if loop.last %}L{% endif %}{{ loop.previtem|default('-') }}"
         "{{ loop.nextitem|default('-') }}{{ loop.cycle('o', 'e') }};{% endfor %}",
         {{"xs", xs}}},
        {"loop filter and else",
         "{% for x in xs if x > 1 %}{{ x }}:{{ loop.index }}/{{ loop.length }} {% else %}none{% endfor %}|"
         "{% for y in [] %}y{% else %}empty{% endfor %}",
         {{"xs", xs}}},
        {"break and continue",
         "{% for x in range(10) %}{% if x == 2 %}{% continue %}{% endif %}{% if x > 4 %}{% break %}{% endif %}{{ x "
         "}}{% endfor %}",
         ordered_json::object()},
        {"nested loops",
         "{% for a in [1,2] %}{% for b in 'xy' %}{{ loop.index }}{{ a }}{{ b }} {% endfor %}{{ loop.index }}|{% endfor "
         "%}",
         ordered_json::object()},
        {"set inside a loop stays inside",
         "{% set a = 1 %}{% for x in [1,2] %}{% set a = a + x %}{{ a }}{% endfor %}{{ a }}", ordered_json::object()},
        {"set inside if leaks out", "{% if true %}{% set a = 5 %}{% endif %}{{ a }}", ordered_json::object()},
        {"namespace",
         "{% set ns = namespace(count=0, last=none) %}{% for x in xs %}{% set ns.count = ns.count + x %}"
         "{% set ns.last = x %}{% endfor %}{{ ns.count }} {{ ns.last }}",
         {{"xs", xs}}},
        {"tuple unpacking",
         "{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}{% set p, q = 1, 2 %}{{ p }}{{ q }}",
         {{"d", d}}},
        {"string methods",
         "{{ s.strip() }}|{{ s.lstrip() }}|{{ s.rstrip() }}|{{ s.strip(' x') }}|{{ s.split() }}|{{ s.split(',') }}|"
         "{{ 'a,b,,c'.split(',', 1) }}|{{ 'a b  c'.rsplit(None, 1) }}|{{ s.startswith('  x') }}|{{ s.endswith(('y', 'z "
         "')) }}|"
         "{{ s.upper() }}|{{ s.replace('x', 'Q') }}|{{ 'Hello World'.lower() }}|{{ s.find('y') }}|{{ "
         "'-'.join(['a','b']) }}|"
         "{{ 'a\nb\r\nc'.splitlines() }}|{{ '12'.isdigit() }}|{{ 'ÄÖ'.lower() }}|{{ 'straße'.upper() }}|{{ 'x'.title() "
         "}}",
         {{"s", "  x,y  z "}}},
        {"slicing and indexing",
         "{{ xs[1:] }}|{{ xs[::-1] }}|{{ xs[-2:] }}|{{ xs[:1] }}|{{ 'héllo'[1:3] }}|{{ 'abc'[::-1] }}|{{ xs[0] }}|"
         "{{ xs[-1] }}|{{ 'héllo'[1] }}|{{ xs[10] is defined }}|{{ xs[5:1] }}|{{ xs[::2] }}|{{ xs.0 }}",
         {{"xs", xs}}},
        {"arithmetic and logic",
         "{{ 1 + 2 * 3 }}|{{ (1 + 2) * 3 }}|{{ 7 // 2 }}|{{ -7 // 2 }}|{{ 7 % 3 }}|{{ -7 % 3 }}|{{ 7 / 2 }}|{{ 2 ** 10 "
         "}}|"
         "{{ 'a' ~ 1 ~ none }}|{{ 'ab' * 3 }}|{{ [1] + [2] }}|{{ 1 < 2 < 3 }}|{{ 3 > 2 > 5 }}|{{ 'b' in 'abc' }}|"
         "{{ 2 not in [1, 3] }}|{{ 'k' in {'k': 1} }}|{{ not true or false }}|{{ 1 if false }}|{{ 0 or 'x' }}|"
         "{{ 1 and 2 }}|{{ -2 | abs }}|{{ 1.5 + 1 }}|{{ 10 / 4 }}|{{ 0.1 + 0.2 }}|{{ 1e20 }}|{{ 3.0 }}|{{ 1e-5 }}|"
         "{{ 123456789.0 * 1000 }}|{{ -0.5 }}|{{ 2 ** -1 }}|{{ 'x' == 'x' and 1 == 1.0 }}|{{ [1, 2] == [1, 2] }}",
         ordered_json::object()},
        {"tests",
         "{{ x is defined }}{{ y is undefined }}{{ none is none }}{{ 'a' is string }}{{ 1 is number }}{{ {} is mapping "
         "}}"
         "{{ [] is iterable }}{{ 'a' is iterable }}{{ 3 is odd }}{{ 4 is even }}{{ 9 is divisibleby 3 }}{{ 1 is eq 1 }}"
         "{{ true is true }}{{ 1 is true }}{{ false is false }}{{ x is not none }}{{ 'abc' is lower }}{{ 1 is integer "
         "}}"
         "{{ 1.0 is float }}{{ true is boolean }}{{ x is sequence }}{{ 2 is in [1, 2] }}{{ 3 is gt 2 }}",
         {{"x", xs}}},
        {"filters",
         "{{ '  pad  '|trim }}|{{ xs|length }}|{{ 'héllo'|length }}|{{ xs|join(', ') }}|{{ xs|first }}|{{ xs|last }}|"
         "{{ undefinedvar|default('dflt') }}|{{ ''|default('empty', true) }}|{{ 'hello wide-world'|title }}|"
         "{{ 'hELLO'|capitalize }}|{{ 'Up'|upper }}{{ 'Lo'|lower }}|{{ xs|reverse|list }}|{{ [3,1,2]|sort }}|"
         "{{ [3,1,2]|sort(reverse=true) }}|{{ ['b','A','a']|unique|list }}|{{ users|map(attribute='name')|join('/') }}|"
         "{{ users|selectattr('admin')|map(attribute='name')|list }}|{{ users|rejectattr('admin')|list|length }}|"
         "{{ users|selectattr('name', 'equalto', 'bob')|list|length }}|{{ [1,2,3,4]|select('odd')|list }}|"
         "{{ [1,2,3,4]|reject('odd')|list }}|{{ xs|sum }}|{{ [3,7,5]|max }}|{{ [3,7,5]|min }}|{{ '42'|int + 1 }}|"
         "{{ 'x'|int }}|{{ '3.5'|float }}|{{ 3.7|int }}|{{ 2.5|round }}|{{ 3.14159|round(2) }}|{{ 'a-b-c'|replace('-', "
         "'+') }}|"
         "{{ {'b': 1, 'a': 2}|dictsort }}|{{ {'x': 1}|items|list }}|{{ 'l1\nl2\n\nl3'|indent(2) }}|{{ 'x\ny'|indent(2, "
         "true) }}|"
         "{{ '<b>&'|e }}|{{ 'one two  three'|wordcount }}|{{ ['a', 'b']|map('upper')|list }}|{{ "
         "users|map(attribute='zz', default='?')|list }}|"
         "{{ 'abc'|list }}|{{ 42|string ~ '!' }}|{{ 'ab'|reverse }}|{{ xs|count }}|{{ undefinedvar|length }}",
         {{"xs", xs}, {"users", users}}},
        {"tojson",
         "{{ obj|tojson }}|{{ obj|tojson(indent=2) }}|{{ 'é\"\\\\\n\t\x01'|tojson }}|{{ [1, 2.5, none, true]|tojson }}|"
         "{{ {}|tojson }}|{{ []|tojson }}|{{ {'z': 1, 'a': 2}|tojson }}|{{ 1.0|tojson }} {{ 1e-7|tojson }}|{{ "
         "obj|tojson(sort_keys=true) }}",
         {{"obj", obj}}},
        {"dict access",
         "{{ d.keys()|list }}|{{ d.values()|list }}|{{ d.get('a') }}|{{ d.get('zz', 'none') }}|{{ d.get('zz') }}|"
         "{{ d['a'] }}|{{ d.a }}|{% for k in d %}{{ k }}{% endfor %}|{{ d.zz is defined }}|{{ d['zz'] is defined }}",
         {{"d", d}}},
        {"macros",
         "{% macro greet(name, punct='!') %}Hi {{ name }}{{ punct }}{% endmacro %}"
         "{{ greet('A') }} {{ greet('B', '?') }} {{ greet(name='C', punct='.') }} {{ greet('D')|upper }}",
         ordered_json::object()},
        {"block set", "{% set body %}\n  inner {{ 1 + 1 }}\n{% endset %}[{{ body }}]{{ body|trim }}",
         ordered_json::object()},
        {"printing values",
         "{{ none }}|{{ true }}|{{ [1, 'a', none, true, 1.5] }}|{{ {'a': 'b'} }}|{{ undefinedthing }}|{{ \"it's\" }}|"
         "{{ ['it\\'s', \"q\\\"\"] }}|{{ ('a', 'b') | list }}|{{ [] }}|{{ 'multi\nline' }}",
         ordered_json::object()},
        {"conditional and literals",
         "{{ 'yes' if x else 'no' }}|{{ 'a' 'b' }}|{{ 'tab\\t' }}|{{ '\\u00e9\\x41' }}|{{ 'n' if not x }}",
         {{"x", 0}}},
        {"percent formatting",
         "{{ '%s and %d' % ('a', 3) }}|{{ '%5.2f|%-4s|%04d|%x|%r|%%' % (3.14159, 'ab', -7, 255, 'q') }}|{{ '%s' % [1, "
         "2] }}|"
         "{{ '%.3s' % 'abcdef' }}|{{ '%s-%s'|format('x', 2) }}|{{ '%+d' % 5 }}|{{ '%c' % 65 }}",
         ordered_json::object()},
        {"too few format arguments", "{{ '%s %s' % ('a',) }}", ordered_json::object()},
        {"non-printable characters in repr", "{{ ['a\u200bb', 'tab\there', '\x7f', 'ü', '\u00a0', '\U0001F600'] }}",
         ordered_json::object()},
        {"none attribute is undefined", "[{{ x.y }}]{{ x.y is defined }}", {{"x", nullptr}}},
        {"raise_exception",
         "{% if role != 'user' %}{{ raise_exception('Bad role: ' + role) }}{% endif %}ok",
         {{"role", "x"}}},
        {"attribute of undefined", "{{ nothing.attr }}", ordered_json::object()},
        {"arithmetic on undefined", "{{ nothing + 1 }}", ordered_json::object()},
        {"first message of none", "{{ messages[0].role }}", {{"messages", ordered_json::array()}}},
        {"string plus number", "{{ 'a' + 1 }}", ordered_json::object()},
    };
    expectSameAsPython(cases);
}

// Random nestings of text, tags and white-space control: the lexer's trimming rules are where
// a hand-written interpreter most easily drifts from Jinja.
class RandomTemplate {
public:
    // The seed fixes the sequence of draws, so a failing template comes back on the next run with
    // the same build. The distribution's algorithm is left to the standard library, so another
    // library may produce different templates from the same seed.
    explicit RandomTemplate(unsigned seed) : random_(seed) {}

    std::string make() { return sequence(0); }

private:
    // Gives an index from 0 to n - 1. n must be at least 1, because n - 1 would wrap around at
    // zero.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
    // Picks one of three characters from the literal: NUL, minus or plus. NUL stands for no
    // marker; it is appended as a real character and has to be removed by tag() before the text is
    // used.
    std::string open() { return std::string("{%") + "\0-+"[pick(3)]; }
    std::string close() { return std::string(1, "\0-+"[pick(3)]) + "%}"; }
    // Opening and closing markers are drawn independently, which gives nine combinations for each
    // tag. With a minus in front and none behind, "endif" becomes "{%- endif %}". The spaces
    // around the body keep a marker from being read as part of it.
    std::string tag(const std::string& body) {
        std::string o = open(), c = close();
        // Drops the NUL placeholders, which would otherwise end up in the template source.
        if (o.back() == '\0') o.pop_back();
        if (c.front() == '\0') c.erase(0, 1);
        return o + " " + body + " " + c;
    }

    std::string item(int depth) {
        static const char* const texts[] = {"a", " ", "  ", "\n", "\n  ", "\t", "x y", "\n\n", " \n", "b\n   "};
        static const char* const outputs[] = {"{{ v }}", "{{- v }}", "{{ v -}}", "{{- v -}}"};
        static const char* const comments[] = {"{# c #}", "{#- c #}", "{# c -#}", "{#- c -#}"};
        // Kinds 0 to 3 are flat and 4 to 7 nest. From depth 3 only the flat ones can be drawn,
        // which guarantees that the recursion ends.
        const std::size_t kind = pick(depth >= 3 ? 4 : 8);
        switch (kind) {
        case 0:
        // Text takes two of the kinds, so it is drawn twice as often as outputs or comments.
        // Nearly all the texts are or contain white space, since that is what the trimming rules
        // act on.
        case 1: return texts[pick(std::size(texts))];
        case 2: return outputs[pick(std::size(outputs))];
        case 3: return comments[pick(std::size(comments))];
        // C++ does not fix the order in which the operands of + are evaluated, so the draws may be
        // used in a different order by another compiler. The result is well nested either way,
        // because the pieces are joined by position.
        case 4: return tag("if true") + sequence(depth + 1) + tag("endif");
        // The body is rendered twice, so white space at its end meets white space at its start.
        case 5: return tag("for i in [1, 2]") + sequence(depth + 1) + tag("endfor");
        // Only the else part is printed, but the skipped part must still be lexed and parsed
        // correctly, and markers on its tags trim the text around them.
        case 6: return tag("if false") + sequence(depth + 1) + tag("else") + sequence(depth + 1) + tag("endif");
        // set has no closing tag, so what follows is simply more content one level deeper. The tag
        // prints nothing, which leaves its effect on the surrounding white space as the only thing
        // to see.
        default: return tag("set z = 1") + sequence(depth + 1);
        }
    }

    // Joins one to six items. It never returns an empty string, so each block has a body for the
    // trimming to work on.
    std::string sequence(int depth) {
        std::string out;
        for (std::size_t n = 1 + pick(6); n > 0; --n) out += item(depth);
        return out;
    }

    std::mt19937 random_;
};

// Random expressions over values of every kind: operators, filters and tests must give what
// Python gives, or fail where Python fails.
class RandomExpression {
public:
    explicit RandomExpression(unsigned seed) : random_(seed) {}

    // Builds an expression from the top down, with depth counting the levels above the current
    // one. Callers start at 0. Nothing here checks types, so many expressions are errors in
    // Python, and those cases test that we fail as well.
    std::string make(int depth = 0) {
        // Covers each kind of value together with its awkward forms: zero, negative numbers, empty
        // strings and containers, strings that look like numbers, and a list of mixed types that
        // cannot be sorted. n, s, xs and d come from the test's context; missing is not defined
        // there.
        static const char* const atoms[] = {"0",    "1",      "-3",    "7",      "2.5",        "-0.5",     "1e3",
                                            "'a'",  "'Bc'",   "' x '", "''",     "'3'",        "'4.5'",    "none",
                                            "true", "false",  "[]",    "[1, 2]", "['b', 'a']", "[1, 'x']", "{'k': 1}",
                                            "{}",   "(1, 2)", "n",     "s",      "xs",         "d",        "missing"};
        static const char* const binary[] = {
            "+", "-", "*", "/", "//", "%", "~", "==", "!=", "<", ">", "<=", ">=", "and", "or", "in", "not in"};
        // reverse and unique are followed by list because they can return iterators, whose printed
        // form in Python is not their contents.
        static const char* const filters[] = {"length",
                                              "first",
                                              "last",
                                              "upper",
                                              "lower",
                                              "trim",
                                              "list",
                                              "string",
                                              "int",
                                              "float",
                                              "abs",
                                              "reverse|list",
                                              "sort",
                                              "join('-')",
                                              "tojson",
                                              "default('D')",
                                              "default('D', true)",
                                              "unique|list",
                                              "sum",
                                              "max",
                                              "capitalize",
                                              "title",
                                              "count",
                                              "round",
                                              "replace('a', 'z')"};
        static const char* const tests[] = {"defined", "undefined", "none",    "string",   "number",
                                            "integer", "float",     "mapping", "iterable", "sequence",
                                            "boolean", "true",      "false",   "odd",      "even"};
        // Several of these suit only one kind of value, such as .items() for mappings or .strip()
        // for strings. Applied to the others, they test how a missing attribute or method is
        // handled.
        static const char* const postfixes[] = {"[0]",
                                                "[-1]",
                                                "[1:]",
                                                "[::-1]",
                                                "[:2]",
                                                ".k",
                                                "['k']",
                                                ".strip()",
                                                ".split()",
                                                ".split('l')",
                                                ".startswith('a')",
                                                ".endswith(('x', 'd'))",
                                                ".upper()",
                                                ".items()|list",
                                                ".keys()|list",
                                                ".get('a')",
                                                ".lstrip('h')",
                                                ".replace('l', 'L')",
                                                ".find('o')",
                                                ".title()"};
        // At depth 3 only plain values are returned, so recursion ends and at most three levels of
        // operations are stacked.
        if (depth >= 3) return atoms[pick(std::size(atoms))];
        switch (pick(8)) {
        // Depends on n, so Jinja cannot fold it into a constant (folded slices fail differently).
        case 7:
            // n is 4 in the test's context, so the first branch is the one evaluated, while the
            // second only has to parse. The parentheses make the postfix apply to the chosen value
            // and not to the second branch alone.
            return "(" + make(depth + 1) + " if n else " + make(depth + 1) + ")" +
                   postfixes[pick(std::size(postfixes))];
        case 0:
        // Two of the eight draws stop early, which keeps many expressions short and their failures
        // readable.
        case 1: return atoms[pick(std::size(atoms))];
        // The parentheses enclose the whole operation, but an operand that ends in a filter or
        // postfix has none around it. How | and . bind against the operator is therefore still
        // tested.
        case 2: return "(" + make(depth + 1) + " " + binary[pick(std::size(binary))] + " " + make(depth + 1) + ")";
        // Some entries are chains such as "reverse|list", which work here because the text is
        // simply appended after the bar.
        case 3: return "(" + make(depth + 1) + ")|" + filters[pick(std::size(filters))];
        // Half of the tests are negated, which covers "is not" as an operator of its own, apart
        // from "not" in front of an expression.
        case 4: return "(" + make(depth + 1) + " is " + (pick(2) ? "not " : "") + tests[pick(std::size(tests))] + ")";
        case 5: return "(not " + make(depth + 1) + ")";
        // Reached only for 6. The condition is itself a random expression, so the truth value of
        // empty strings, lists and mappings decides which branch is printed.
        default: return "(" + make(depth + 1) + " if " + make(depth + 1) + " else " + make(depth + 1) + ")";
        }
    }

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
    std::mt19937 random_;
};

TEST(JinjaOracleTest, RandomExpressionsMatch) {
    // These are the names the generator uses. xs is unsorted, so sort and max have something to
    // do, and s has non-ASCII letters, so that slices and case changes must work on characters
    // instead of bytes.
    const ordered_json context = {{"n", 4}, {"s", "héllo wörld"}, {"xs", {3, 1, 2}}, {"d", {{"b", 2}, {"a", 1}}}};
    std::vector<Case> cases;
    // The fixed seed gives the same 600 expressions on each run of a build, so a failure can be
    // reproduced.
    RandomExpression generator(3);
    for (int i = 0; i < 600; ++i) {
        const std::string expression = generator.make();
        // The source doubles as the name, so a failure message shows the expression that caused
        // it.
        cases.push_back({"{{ " + expression + " }}", "{{ " + expression + " }}", context});
    }
    // Cases where both sides fail count as agreement. A mismatch is an expression that only one
    // side can evaluate, or one that the two print differently.
    expectSameAsPython(cases);
}

TEST(JinjaOracleTest, RandomWhiteSpaceControlMatches) {
    std::vector<Case> cases;
    // The seed matters more here because the names hold only an index: to see a failing template
    // again, the same sequence has to be generated.
    RandomTemplate generator(11);
    for (int i = 0; i < 400; ++i)
        cases.push_back({"random template " + std::to_string(i), generator.make(), ordered_json{{"v", "V"}}});
    expectSameAsPython(cases);
}

}  // namespace
}  // namespace quorvel::lm
