// API set lookups over version 6 schemas built in memory: name folding, exceptions by
// importer, sets without hosts, cut hosts, and damaged schemas that must not be read
// outside their bounds.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "resolve.h"

namespace {

struct Value {
    std::u16string importer;  // empty: the default value
    std::u16string host;      // empty: no host
};

struct Set {
    std::u16string name;      // full name without .dll, e.g. api-ms-win-core-synch-l1-2-0
    std::vector<Value> values;
};

// Lays out header, entry array, value arrays and strings as the system does.
struct SchemaBuilder {
    std::vector<uint8_t> b;
    uint32_t version = 6;

    void put32(size_t off, uint32_t v) { memcpy(&b[off], &v, 4); }
    uint32_t str(const std::u16string &s) {
        uint32_t off = (uint32_t)b.size();
        for (char16_t c : s) {
            b.push_back((uint8_t)(c & 0xFF));
            b.push_back((uint8_t)(c >> 8));
        }
        while (b.size() % 4) b.push_back(0);
        return off;
    }

    std::vector<uint8_t> build(const std::vector<Set> &sets) {
        b.assign(28, 0);
        uint32_t entries = (uint32_t)b.size();
        b.resize(b.size() + 24 * sets.size());
        put32(0, version);
        put32(12, (uint32_t)sets.size());
        put32(16, entries);
        for (size_t i = 0; i < sets.size(); i++) {
            const Set &s = sets[i];
            size_t e = entries + 24 * i;
            uint32_t name = str(s.name);
            size_t hyphen = s.name.rfind(u'-');
            put32(e + 4, name);
            put32(e + 8, (uint32_t)(2 * s.name.size()));
            put32(e + 12, (uint32_t)(2 * hyphen));
            uint32_t values = (uint32_t)b.size();
            b.resize(b.size() + 20 * s.values.size());
            put32(e + 16, values);
            put32(e + 20, (uint32_t)s.values.size());
            for (size_t v = 0; v < s.values.size(); v++) {
                size_t ve = values + 20 * v;
                uint32_t imp = s.values[v].importer.empty() ? 0 : str(s.values[v].importer);
                uint32_t host = s.values[v].host.empty() ? 0 : str(s.values[v].host);
                put32(ve + 4, imp);
                put32(ve + 8, (uint32_t)(2 * s.values[v].importer.size()));
                put32(ve + 12, host);
                put32(ve + 16, (uint32_t)(2 * s.values[v].host.size()));
            }
        }
        put32(4, (uint32_t)b.size());
        return b;
    }
};

const std::vector<Set> kSets = {
    {u"api-ms-win-core-synch-l1-2-0",
     {{u"", u"kernelbase.dll"}, {u"kernel32.dll", u"kernel32impl.dll"}, {u"k.dll", u"short.dll"}}},
    {u"api-ms-win-core-nohost-l1-1-0", {}},
    {u"ext-ms-win-empty-value-l1-1-0", {{u"", u""}}},
    {u"api-ms-win-core-file-l1-1-0", {{u"", u"kernel32.dll"}}},
    // A shorter name sharing the synch prefix must not be taken for it.
    {u"api-ms-win-core-synch-l1-1-0", {{u"", u"synch-l1-1.dll"}}},
};

struct Lookup {
    int rc;
    std::wstring host;
};

Lookup look(const std::vector<uint8_t> &schema, const wchar_t *name, const wchar_t *importer,
            size_t host_count = RESOLVE_PATH_MAX, size_t size = (size_t)-1) {
    wchar_t host[RESOLVE_PATH_MAX];
    wcscpy(host, L"garbage");
    if (size == (size_t)-1) size = schema.size();
    int rc = apiset_lookup(schema.data(), size, name, importer, host, host_count);
    return {rc, host};
}

TEST(ApiSet, Names) {
    const struct {
        const wchar_t *name;
        int want;
    } cases[] = {
        {L"api-ms-win-core-synch-l1-2-0.dll", 1}, {L"API-MS-x", 1}, {L"Ext-ms-win-x", 1},
        {L"api-", 1}, {L"api", 0}, {L"apix-ms", 0}, {L"kernel32.dll", 0}, {L"", 0},
        {L"xapi-ms", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(is_apiset_name(c.name), c.want) << c.name;
}

TEST(ApiSet, LookupTable) {
    auto schema = SchemaBuilder().build(kSets);
    const struct {
        const wchar_t *name;
        const wchar_t *importer;
        int rc;
        const wchar_t *host;
    } cases[] = {
        // Letter case, the .dll suffix and the last version digit do not matter.
        {L"API-MS-Win-Core-Synch-L1-2-0.DLL", nullptr, 1, L"kernelbase.dll"},
        {L"api-ms-win-core-synch-l1-2-0", nullptr, 1, L"kernelbase.dll"},
        {L"api-ms-win-core-synch-l1-2-1.dll", nullptr, 1, L"kernelbase.dll"},
        {L"api-ms-win-core-synch-l1-2-77", nullptr, 1, L"kernelbase.dll"},
        // The part before the last hyphen must match in full.
        {L"api-ms-win-core-synch-l1-1-0", nullptr, 1, L"synch-l1-1.dll"},
        {L"api-ms-win-core-synch-l1-3-0", nullptr, 0, L""},
        {L"api-ms-win-core-synch-l1", nullptr, 0, L""},
        // Exceptions by importer, compared in any case and in full length only.
        {L"api-ms-win-core-synch-l1-2-0", L"KERNEL32.DLL", 1, L"kernel32impl.dll"},
        {L"api-ms-win-core-synch-l1-2-0", L"k.dll", 1, L"short.dll"},
        {L"api-ms-win-core-synch-l1-2-0", L"kernel32.dl", 1, L"kernelbase.dll"},
        {L"api-ms-win-core-synch-l1-2-0", L"kernel32.dllx", 1, L"kernelbase.dll"},
        {L"api-ms-win-core-synch-l1-2-0", L"other.dll", 1, L"kernelbase.dll"},
        // The default value is never matched as an exception.
        {L"api-ms-win-core-file-l1-1-0", L"", 1, L"kernel32.dll"},
        // Known but host-less: no values at all, or a value without a host.
        {L"api-ms-win-core-nohost-l1-1-0.dll", nullptr, 1, L""},
        {L"ext-ms-win-empty-value-l1-1-0", L"x.dll", 1, L""},
        {L"ext-ms-win-unknown-l1-1-0", nullptr, 0, L""},
        {L"kernel32.dll", nullptr, 0, L""},
        {L"", nullptr, 0, L""},
        {L"-", nullptr, 0, L""},
    };
    for (const auto &c : cases) {
        Lookup l = look(schema, c.name, c.importer);
        EXPECT_EQ(l.rc, c.rc) << c.name << " / " << (c.importer ? c.importer : L"(null)");
        EXPECT_EQ(l.host, c.host) << c.name << " / " << (c.importer ? c.importer : L"(null)");
    }
}

TEST(ApiSet, HostCutToCapacity) {
    auto schema = SchemaBuilder().build(kSets);
    EXPECT_EQ(look(schema, L"api-ms-win-core-file-l1-1-0", nullptr, 5).host, L"kern");
    EXPECT_EQ(look(schema, L"api-ms-win-core-file-l1-1-0", nullptr, 1).host, L"");
    EXPECT_EQ(look(schema, L"api-ms-win-core-file-l1-1-0", nullptr, 1).rc, 1);
}

TEST(ApiSet, LongNameIsCut) {
    auto schema = SchemaBuilder().build(kSets);
    std::wstring name = L"api-ms-win-core-synch-l1-2-" + std::wstring(400, L'0');
    // Cut to 259 characters the last hyphen is still the same one.
    EXPECT_EQ(look(schema, name.c_str(), nullptr).host, L"kernelbase.dll");
}

TEST(ApiSet, OnlyVersionSix) {
    for (uint32_t version : {2u, 4u, 5u, 7u}) {
        SchemaBuilder sb;
        sb.version = version;
        auto schema = sb.build(kSets);
        EXPECT_EQ(look(schema, L"api-ms-win-core-file-l1-1-0", nullptr).rc, 0) << version;
    }
    auto empty = SchemaBuilder().build({});
    EXPECT_EQ(look(empty, L"api-ms-win-core-file-l1-1-0", nullptr).rc, 0);
    EXPECT_EQ(apiset_lookup(nullptr, 0, L"api-ms-win-core-file-l1-1-0", nullptr, nullptr, 0), 0);
}

// Every offset pointing past the end, and every truncation of a sound schema, must
// give an answer without reading outside (the address sanitizer watches in fuzz
// builds; here the heap copy of exactly `size` bytes makes stray reads likely to show).
TEST(ApiSet, DamagedSchemasStayInBounds) {
    auto schema = SchemaBuilder().build(kSets);
    for (size_t cut = 0; cut <= schema.size(); cut++) {
        std::vector<uint8_t> part(schema.begin(), schema.begin() + (long)cut);
        look(part, L"api-ms-win-core-synch-l1-2-0", L"kernel32.dll", RESOLVE_PATH_MAX, cut);
        look(part, L"api-ms-win-core-nohost-l1-1-0", nullptr, RESOLVE_PATH_MAX, cut);
    }
    const size_t fields[] = {12, 16, 28 + 4, 28 + 12, 28 + 16, 28 + 20};
    for (size_t off : fields) {
        for (uint32_t bad : {0xFFFFFFFFu, 0xFFFFFFF0u, (uint32_t)schema.size(), 0x7FFFFFFFu}) {
            auto copy = schema;
            memcpy(&copy[off], &bad, 4);
            look(copy, L"api-ms-win-core-synch-l1-2-0", L"kernel32.dll");
        }
    }
    // A value pointing its host outside the schema gives a known set without host.
    auto copy = schema;
    uint32_t values;
    memcpy(&values, &copy[28 + 3 * 24 + 16], 4);  // the file set's value array
    uint32_t far = 0xFFFFFF00u;
    memcpy(&copy[values + 12], &far, 4);
    Lookup l = look(copy, L"api-ms-win-core-file-l1-1-0", nullptr);
    EXPECT_EQ(l.rc, 1);
    EXPECT_EQ(l.host, L"");
    // A count larger than the array ends the walk at the schema's end.
    copy = schema;
    uint32_t huge = 0x10000000u;
    memcpy(&copy[12], &huge, 4);
    EXPECT_EQ(look(copy, L"api-ms-win-core-file-l1-1-0", nullptr).host, L"kernel32.dll");
    EXPECT_EQ(look(copy, L"api-ms-win-missing-l1-1-0", nullptr).rc, 0);
}

}  // namespace
