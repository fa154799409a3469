// libFuzzer target: debug-string assembly and loader-line parsing over arbitrary text,
// and the delay-load record decoder over the same bytes.
//
// Layout: one control byte (the piece length, in characters, at which the text is
// cut into successive debug strings; 0 means one string), then UTF-16 units.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <vector>

#include "rt_parse.h"

static void handle_line(wchar_t *line) {
    if (!rt_line_trim(line)) return;
    if (!rt_is_loader_line(line)) return;
    RtSnapError e;
    rt_parse_snap_error(line, &e);
    wchar_t msg[RT_MSG_CAP], text[RT_TEXT_MAX];
    if (e.kind == SNAPERR_LOAD)
        rt_load_failure_message(msg, RT_MSG_CAP, e.name, e.path, e.status, L"text",
                                (e.status & 1) ? e.name : nullptr);
    else if (e.kind == SNAPERR_EXPORT)
        rt_export_failure_message(msg, RT_MSG_CAP, e.path, L"?", e.name, e.status);
    else
        return;
    rt_failure_event_text(text, RT_TEXT_MAX, msg, e.path, e.name);
    rt_failure_problem_text(text, RT_TEXT_MAX, msg, e.path, 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t piece = data[0];
    size_t units = (size - 1) / 2;
    std::vector<wchar_t> text(units + 1);
    for (size_t i = 0; i < units; i++)
        text[i] = (wchar_t)(data[1 + 2 * i] | data[2 + 2 * i] << 8);
    text[units] = 0;

    static wchar_t line[RT_LINE_CAP];
    size_t len = 0;
    for (size_t at = 0; at < units;) {
        size_t n = piece ? piece : units;
        if (n > units - at) n = units - at;
        std::vector<wchar_t> part(text.begin() + (long)at, text.begin() + (long)(at + n));
        part.push_back(0);
        size_t pos = 0;
        while (rt_line_take(line, &len, part.data(), &pos)) {
            handle_line(line);
            len = 0;
        }
        at += n;
    }
    if (len) handle_line(line);

    for (int wow64 = 0; wow64 < 2; wow64++) {
        size_t want = rt_delay_record_size(wow64);
        if (size - 1 < want) continue;
        std::vector<uint8_t> rec(data + 1, data + 1 + want);
        RtDelayInfo d;
        if (rt_delay_decode(rec.data(), rec.size(), wow64, &d)) {
            wchar_t o[32], m[RT_MSG_CAP];
            rt_delay_ordinal_text(o, 32, d.func, wow64);
            rt_delay_message(m, RT_MSG_CAP, d.by_name ? 0xC06D007F : 0xC06D007E, L"x.dll", o);
        }
    }
    return 0;
}
