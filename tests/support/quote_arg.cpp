// Command-line quoting, kept apart from the rest of the test support so that the
// benchmark programs can share it without the test build's settings.
#include "testenv.h"

std::wstring quote_arg(const std::wstring &arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring q = L"\"";
    for (size_t i = 0;; i++) {
        size_t slashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            i++;
            slashes++;
        }
        if (i == arg.size()) {
            q.append(slashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            q.append(slashes * 2 + 1, L'\\');
            q.push_back(L'"');
        } else {
            q.append(slashes, L'\\');
            q.push_back(arg[i]);
        }
    }
    q.push_back(L'"');
    return q;
}
