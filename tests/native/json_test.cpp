#include <gtest/gtest.h>

#include <string>

#include "json.h"

namespace {

std::string text_of(JsonWriter *w) { return w->buf ? std::string(w->buf, w->len) : std::string(); }

void write_sample(JsonWriter *w) {
    json_begin_object(w);
    json_kv_string(w, "tool", "linkmole");
    json_kv_int(w, "schema", 1);
    json_key(w, "modules");
    json_begin_array(w);
    json_begin_object(w);
    json_kv_string_w(w, "name", L"a.dll");
    json_kv_string_w(w, "path", nullptr);
    json_kv_bool(w, "system", 0);
    json_key(w, "missing");
    json_begin_array(w);
    json_end_array(w);
    json_end_object(w);
    json_int(w, -5);
    json_end_array(w);
    json_key(w, "empty");
    json_begin_object(w);
    json_end_object(w);
    json_end_object(w);
}

}  // namespace

TEST(JsonWriter, PlacesCommasColonsAndIndentation) {
    JsonWriter w;
    json_init(&w, 0);
    write_sample(&w);
    EXPECT_EQ(text_of(&w),
              "{\"tool\":\"linkmole\",\"schema\":1,\"modules\":[{\"name\":\"a.dll\",\"path\":null,"
              "\"system\":false,\"missing\":[]},-5],\"empty\":{}}");
    json_free(&w);

    json_init(&w, 1);
    write_sample(&w);
    EXPECT_EQ(text_of(&w), R"({
  "tool": "linkmole",
  "schema": 1,
  "modules": [
    {
      "name": "a.dll",
      "path": null,
      "system": false,
      "missing": []
    },
    -5
  ],
  "empty": {}
})");
    // A stream reuses the buffer for its next document.
    json_reset(&w);
    json_begin_array(&w);
    json_bool(&w, 1);
    json_end_array(&w);
    EXPECT_EQ(text_of(&w), "[\n  true\n]");
    json_free(&w);
}

TEST(JsonWriter, EscapesWideText) {
    struct Case {
        const wchar_t *in;
        size_t n;
        const char *out;
    };
    const Case cases[] = {
        {L"a\"b\\c", 5, "\"a\\\"b\\\\c\""},
        {L"\b\t\n\f\r", 5, "\"\\b\\t\\n\\f\\r\""},
        {L"\x01\x0b\x1f", 3, "\"\\u0001\\u000B\\u001F\""},
        // A colour sequence keeps no raw escape byte.
        {L"\x1b[91mred", 8, "\"\\u001B[91mred\""},
        {L"\x7f\x85", 2, "\"\\u007F\\u0085\""},
        {L"K\u00f6ln\u2192", 5, "\"K\xC3\xB6ln\xE2\x86\x92\""},
        {L"\u2028\u2029", 2, "\"\\u2028\\u2029\""},
        {L"nul\0x", 5, "\"nul\\u0000x\""},
        {L"", 0, "\"\""},
    };
    for (const Case &c : cases) {
        JsonWriter w = {};
        json_string_wn(&w, c.in, c.n);
        EXPECT_EQ(text_of(&w), c.out) << c.out;
        json_free(&w);
    }
}

TEST(JsonWriter, TurnsInvalidTextIntoReplacementCharacters) {
    // Surrogates, as UTF-16 holds them (and as lone values where wchar_t is wider).
    std::wstring pair, lone_high, lone_low, swapped;
    if (sizeof(wchar_t) == 2) {
        pair = {(wchar_t)0xD83D, (wchar_t)0xDE00};
    } else {
        pair = {(wchar_t)0x1F600};
    }
    lone_high = {L'a', (wchar_t)0xD800};
    lone_low = {(wchar_t)0xDC00, L'b'};
    swapped = {(wchar_t)0xDE00, (wchar_t)0xD83D};
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::wstring in;
        std::string out;
    };
    const Case wide[] = {
        {pair, "\"\xF0\x9F\x98\x80\""},
        {lone_high, "\"a" + fffd + "\""},
        {lone_low, "\"" + fffd + "b\""},
        {swapped, "\"" + fffd + fffd + "\""},
    };
    for (const Case &c : wide) {
        JsonWriter w = {};
        json_string_wn(&w, c.in.data(), c.in.size());
        EXPECT_EQ(text_of(&w), c.out);
        json_free(&w);
    }
    struct Bytes {
        std::string in;
        std::string out;
    };
    const Bytes bytes[] = {
        {"ok \xC3\xA9 \xF0\x9F\x98\x80", "\"ok \xC3\xA9 \xF0\x9F\x98\x80\""},
        {"\xC0\x80", "\"" + fffd + fffd + "\""},              // overlong NUL
        {"\xE2\x82", "\"" + fffd + fffd + "\""},              // cut short
        {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},   // encoded surrogate
        {"\xF5\x80\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},
        {"\xFF" "a\x80", "\"" + fffd + "a" + fffd + "\""},
        {std::string("\x1b\0", 2), "\"\\u001B\\u0000\""},
    };
    for (const Bytes &c : bytes) {
        JsonWriter w = {};
        json_string_utf8(&w, c.in.data(), c.in.size());
        EXPECT_EQ(text_of(&w), c.out);
        json_free(&w);
    }
}
