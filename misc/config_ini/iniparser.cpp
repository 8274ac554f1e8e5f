#include "misc/config_ini/iniparser.h"

#include <syslog.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

size_t skip_space(std::string_view s, size_t i) {
    while (i < s.size() && is_space(s[i])) ++i;
    return i;
}

std::string_view strip_view(std::string_view s) {
    size_t b = skip_space(s, 0);
    size_t e = s.size();
    while (e > b && is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Next physical line of the buffer from the read cursor: up to and
// including its newline, at most `max` characters. Returns false at the end
// of the input. `too_long`: `max` characters were taken without reaching a
// newline while more input follows.
bool iniparser_gets(std::string_view buf, size_t& pseek, size_t max, std::string& line, bool& too_long) {
    too_long = false;
    if (pseek >= buf.size()) return false;
    const size_t avail = std::min(max, buf.size() - pseek);
    const size_t nl = buf.find('\n', pseek);
    size_t len = avail;
    if (nl != std::string_view::npos && nl - pseek < avail) len = nl - pseek + 1;
    line.assign(buf.substr(pseek, len));
    pseek += len;
    too_long = line.back() != '\n' && len == max && pseek < buf.size();
    return true;
}

// Moves the cursor past the next newline (or to the end).
void skip_rest_of_line(std::string_view buf, size_t& pseek) {
    const size_t nl = buf.find('\n', pseek);
    pseek = nl == std::string_view::npos ? buf.size() : nl + 1;
}

void strip_line_end(std::string& line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

int iniparser_add_entry(dictionary* d, const std::string& section, const std::string* key, const char* value) {
    std::string name = key ? section + ":" + *key : section;
    return dictionary_set(d, name.c_str(), value) == 0 ? 0 : 1;
}

void iniparser_add_comment(dictionary* d, const std::string& section, const std::string& key,
                           const std::string& text, uint8_t kind) {
    try {
        std::string owner;
        if (!section.empty() && !key.empty()) {
            owner = section + ":" + key;
        } else if (!section.empty()) {
            owner = section;
        } else {
            owner = key;
        }
        const uint32_t h = owner.empty() ? INI_HEAD_HASH : dictionary_hash(owner.c_str());
        if (d->cn == d->csize) {
            const size_t doubled = static_cast<size_t>(d->csize) * 2;
            dictionary_grow(doubled, d->comment, d->chash, d->ctype, d->cowner);
            d->csize = static_cast<int>(doubled);
        }
        for (size_t i = 0; i < d->ctype.size(); ++i) {
            if (d->ctype[i] != INI_COMMENT_FREE) continue;
            d->ctype[i] = kind;
            d->chash[i] = h;
            d->cowner[i] = std::move(owner);
            if (text.empty()) {
                d->comment[i].reset();
            } else {
                d->comment[i] = text;
            }
            d->cn++;
            return;
        }
    } catch (const std::bad_alloc&) {
        // The comment is lost; the entries are not affected.
    }
}

// What one key line gives.
struct key_line {
    std::string key;
    std::string value;
    std::string trailing;  // empty: none
};

// Value in `quote` characters starting at p (which holds the opening quote):
// at least one character up to the next quote of the same kind, which may
// be missing. Returns false when the value is empty.
bool quoted_value(std::string_view rest, char quote, key_line& out) {
    if (rest.empty() || rest[0] != quote) return false;
    const size_t close = rest.find(quote, 1);
    const size_t len = (close == std::string_view::npos ? rest.size() : close) - 1;
    if (len == 0) return false;
    out.value.assign(rest.substr(1, len));
    if (close != std::string_view::npos) {
        const size_t t = skip_space(rest, close + 1);
        if (t < rest.size()) out.trailing.assign(rest.substr(t));
    }
    return true;
}

// s: the line without leading white space; it does not begin with '=',
// ';', '#' or white space.
key_line parse_key_line(std::string_view s) {
    key_line kl;
    const size_t eq = s.find('=');
    kl.key.assign(strip_view(s.substr(0, eq)));
    if (eq == std::string_view::npos) return kl;  // no '=': the line is the key
    std::string_view rest = s.substr(skip_space(s, eq + 1));
    if (rest.empty()) return kl;  // "key =": no value
    if (!quoted_value(rest, '"', kl) && !quoted_value(rest, '\'', kl)) {
        const size_t semi = rest.find(';');
        if (semi == 0) {
            kl.trailing.assign(rest);  // "key = ;note": no value, a note
            return kl;
        }
        kl.value.assign(rest.substr(0, semi));
        if (semi != std::string_view::npos) kl.trailing.assign(rest.substr(semi));
    }
    kl.value.assign(strip_view(kl.value));
    if (kl.value == "\"\"" || kl.value == "''") kl.value.clear();
    return kl;
}

void too_long_line(const char* path, int lineno, const std::string& text) {
    std::fprintf(stderr, "iniparser: input line too long in %s (%d):%s\n", path, lineno, text.c_str());
    syslog(LOG_NOTICE, "iniparser: input line too long in %s (%d)", path, lineno);
}

// Adds one logical line (line ends removed) to the dictionary.
void iniparser_line(dictionary* d, const std::string& line, std::string& section, std::string& key) {
    if (!line.empty() && (line[0] == ';' || line[0] == '#')) {
        iniparser_add_comment(d, section, key, line, INI_COMMENT_LINE);
        return;
    }
    const std::string_view s = std::string_view(line).substr(skip_space(line, 0));
    if (s.empty() || s[0] == '=') {
        iniparser_add_comment(d, section, key, std::string(), INI_COMMENT_BLANK);
        return;
    }
    if (s[0] == ';' || s[0] == '#') {
        iniparser_add_comment(d, section, key, std::string(s), INI_COMMENT_INDENTED);
        return;
    }
    if (s[0] == '[') {
        const size_t close = s.find(']', 1);
        const size_t len = (close == std::string_view::npos ? s.size() : close) - 1;
        if (len > 0) {
            section.assign(s.substr(1, len));
            key.clear();
            iniparser_add_entry(d, section, nullptr, nullptr);
            if (close != std::string_view::npos) {
                const size_t t = skip_space(s, close + 1);
                if (t < s.size()) iniparser_add_comment(d, section, key, std::string(s.substr(t)), INI_COMMENT_TRAILING);
            }
            return;
        }
    }
    key_line kl = parse_key_line(s);
    iniparser_add_entry(d, section, &kl.key, kl.value.c_str());
    key = kl.key;
    if (!kl.trailing.empty()) iniparser_add_comment(d, section, key, kl.trailing, INI_COMMENT_TRAILING);
}

// ---- writing ----

// Text being written; `ok` falls when something would not read back as
// written (a name that would read as something else, a line break inside a
// note, a quote or line break inside a value).
struct ini_text {
    std::string out;
    bool ok = true;
};

// CR counts too: the loader strips it from a line's end, and a CR that
// ends up there once the text is written would not read back.
bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

void pad_right(std::string& out, const std::string& s, size_t width) {
    out += s;
    if (s.size() < width) out.append(width - s.size(), ' ');
}

// A trailing note goes onto the line just written, before its newline. When
// that line is a blank "\r\n" line (a key or section given twice in the
// file), the note goes onto the last line before the blank lines instead:
// on the blank line it would read back as a line of its own, even as a key.
void append_note(std::string& out, const std::string& text) {
    size_t blanks = 0;
    size_t end = out.size();
    while (end >= 2 && out.compare(end - 2, 2, "\r\n") == 0 && (end == 2 || out[end - 3] == '\n')) {
        end -= 2;
        ++blanks;
    }
    out.resize(end);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    out += text;
    out += '\n';
    for (size_t i = 0; i < blanks; ++i) out += "\r\n";
}

// Comments of one owner ("" for the file's head), in slot order.
void iniparser_dump_comment(const dictionary* d, ini_text& t, const std::string& owner) {
    static const std::string kMissing = " ";
    const uint32_t h = owner.empty() ? INI_HEAD_HASH : dictionary_hash(owner.c_str());
    std::string& out = t.out;
    for (size_t i = 0; i < d->ctype.size(); ++i) {
        if (d->ctype[i] == INI_COMMENT_FREE || d->chash[i] != h || d->cowner[i] != owner) continue;
        const std::string& text = d->comment[i] ? *d->comment[i] : kMissing;
        if (has_line_break(text)) t.ok = false;
        switch (d->ctype[i]) {
            case INI_COMMENT_LINE:
                out += text;
                out += '\n';
                break;
            case INI_COMMENT_TRAILING:
                append_note(out, text);
                break;
            case INI_COMMENT_INDENTED:
                out.append(50, ' ');
                out += text;
                out += '\n';
                break;
            default:
                out += "\r\n";
                break;
        }
    }
}

// A key written at the start of a line reads back as that key: not empty,
// no '=' or line break, no white space at its ends, and no first character
// that makes the line a comment or a section header.
bool key_writable(const std::string& key) {
    if (key.empty() || key.find_first_of("=\n") != std::string::npos) return false;
    if (is_space(key.front()) || is_space(key.back())) return false;
    if (key[0] == ';' || key[0] == '#') return false;
    return key[0] != '[' || (key.size() > 1 && key[1] == ']');
}

// "%-30s = \"%-15s\"\n"
void key_value_line(ini_text& t, const std::string& key, const std::string& value) {
    if (!key_writable(key) || value.find_first_of("\"\r\n") != std::string::npos) t.ok = false;
    pad_right(t.out, key, 30);
    t.out += " = \"";
    pad_right(t.out, value, 15);
    t.out += "\"\n";
}

void iniparser_dumpsection_body(const dictionary* d, const std::string& s, ini_text& t) {
    // "[" name "]" padded with blanks to column 49; a longer name keeps its
    // newline right behind the bracket.
    if (s.empty() || s.find_first_of("]\n") != std::string::npos) t.ok = false;
    t.out += '[';
    t.out += s;
    t.out += ']';
    if (s.size() < 47) t.out.append(47 - s.size(), ' ');
    t.out += '\n';
    iniparser_dump_comment(d, t, s);
    const std::string prefix = s + ":";
    for (size_t i = 0; i < d->key.size(); ++i) {
        const auto& k = d->key[i];
        if (!k || k->compare(0, prefix.size(), prefix) != 0) continue;
        const auto& v = d->val[i];
        key_value_line(t, k->substr(prefix.size()), v ? *v : std::string());
        iniparser_dump_comment(d, t, *k);
    }
}

// Every line short enough for the loader to take whole, and none that the
// loader would join with the next one.
bool lines_readable(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        if (end - start > static_cast<size_t>(INI_LINE_MAX)) return false;
        if (nl != std::string::npos) {
            // The loader strips every CR and LF from a line's end before it
            // looks for the joining backslash.
            size_t last = nl;
            while (last > start && (text[last - 1] == '\r' || text[last - 1] == '\n')) --last;
            if (last > start && text[last - 1] == '\\') return false;
        }
        start = end;
    }
    return true;
}

int finish_text(ini_text& t, std::string* out) {
    if (!t.ok || !lines_readable(t.out)) return -1;
    *out = std::move(t.out);
    return 0;
}

}  // namespace

dictionary* iniparser_load(const char* path) {
    if (path == nullptr) return nullptr;
    FILE* in = std::fopen(path, "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "iniparser: cannot open %s\n", path);
        return nullptr;
    }
    std::string buf;
    bool read_ok = true;
    try {
        char chunk[16384];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) buf.append(chunk, n);
        read_ok = std::ferror(in) == 0;
    } catch (const std::bad_alloc&) {
        std::fclose(in);
        std::printf("iniparser malloc fail\n");
        std::fprintf(stderr, "iniparser: cannot open %s\n", path);
        return nullptr;
    }
    std::fclose(in);
    if (!read_ok) {
        std::printf("read inifile fail\n");
        std::fprintf(stderr, "iniparser: cannot open %s\n", path);
        return nullptr;
    }
    // The text ends at its first NUL byte, as a C string would.
    buf.resize(std::strlen(buf.c_str()));

    iniparser_dict_ptr d(dictionary_new(0));
    if (!d) return nullptr;

    const std::string_view text(buf);
    size_t pseek = 0;  // read cursor
    int lineno = 0;
    std::string section, key, line, part;
    bool too_long = false;
    try {
        while (iniparser_gets(text, pseek, INI_LINE_MAX, line, too_long)) {
            ++lineno;
            if (line == "\n") continue;
            if (too_long) {
                too_long_line(path, lineno, line);
                skip_rest_of_line(text, pseek);
                continue;
            }
            strip_line_end(line);
            // A trailing backslash joins the next line; the joined line keeps
            // within the same bound.
            bool dropped = false;
            while (!line.empty() && line.back() == '\\') {
                line.pop_back();
                const size_t room = static_cast<size_t>(INI_LINE_MAX) - line.size();
                if (!iniparser_gets(text, pseek, room, part, too_long)) {
                    // Nothing left to join: the line ends here, without its
                    // backslashes and without the line-end characters they
                    // hid, so no text keeps a CR at its end.
                    while (!line.empty() && (line.back() == '\\' || line.back() == '\r' || line.back() == '\n')) {
                        line.pop_back();
                    }
                    break;
                }
                ++lineno;
                line += part;
                if (too_long) {
                    too_long_line(path, lineno, line);
                    skip_rest_of_line(text, pseek);
                    dropped = true;
                    break;
                }
                strip_line_end(line);
            }
            if (dropped) continue;
            iniparser_line(d.get(), line, section, key);
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return d.release();
}

void iniparser_freedict(dictionary* d) { dictionary_del(d); }

const char* iniparser_getstring(const dictionary* d, const char* key, const char* def) {
    if (d == nullptr || key == nullptr) return def;
    return dictionary_get(d, key, def);
}

namespace {
// Value of an entry that has one; null for a missing entry or a section.
const char* value_of(const dictionary* d, const char* key) {
    if (d == nullptr || key == nullptr) return nullptr;
    return dictionary_get(d, key, nullptr);
}
}  // namespace

int iniparser_getint(const dictionary* d, const char* key, int notfound) {
    const char* v = value_of(d, key);
    return v ? static_cast<int>(std::strtol(v, nullptr, 0)) : notfound;
}

double iniparser_getdouble(const dictionary* d, const char* key, double notfound) {
    const char* v = value_of(d, key);
    return v ? std::strtod(v, nullptr) : notfound;
}

int iniparser_getboolean(const dictionary* d, const char* key, int notfound) {
    const char* v = value_of(d, key);
    if (v == nullptr) return notfound;
    switch (v[0]) {
        case 'y': case 'Y': case 't': case 'T': case '1':
            return 1;
        case 'n': case 'N': case 'f': case 'F': case '0':
            return 0;
        default:
            return notfound;
    }
}

int iniparser_find_entry(const dictionary* d, const char* entry) {
    return dictionary_find(d, entry) >= 0 ? 1 : 0;
}

int iniparser_set(dictionary* d, const char* entry, const char* val) { return dictionary_set(d, entry, val); }

void iniparser_unset(dictionary* d, const char* entry) { dictionary_unset(d, entry); }

int iniparser_getnsec(const dictionary* d) {
    if (d == nullptr) return -1;
    int n = 0;
    for (const auto& k : d->key) {
        if (k && k->find(':') == std::string::npos) ++n;
    }
    return n;
}

const char* iniparser_getsecname(const dictionary* d, int n) {
    if (d == nullptr || n < 0) return nullptr;
    for (const auto& k : d->key) {
        if (!k || k->find(':') != std::string::npos) continue;
        if (n-- == 0) return k->c_str();
    }
    return nullptr;
}

int iniparser_getsecnkeys(const dictionary* d, const char* s) {
    if (d == nullptr || s == nullptr || dictionary_find(d, s) < 0) return 0;
    const std::string prefix = std::string(s) + ":";
    int n = 0;
    for (const auto& k : d->key) {
        if (k && k->compare(0, prefix.size(), prefix) == 0) ++n;
    }
    return n;
}

const char** iniparser_getseckeys(const dictionary* d, const char* s, const char** keys) {
    if (d == nullptr || s == nullptr || keys == nullptr || dictionary_find(d, s) < 0) return nullptr;
    const std::string prefix = std::string(s) + ":";
    int i = 0;
    for (const auto& k : d->key) {
        if (!k || k->compare(0, prefix.size(), prefix) != 0) continue;
        keys[i] = k->c_str();
        std::printf("keys[%d]:%s\n", i, keys[i]);
        ++i;
    }
    return i > 0 ? keys : nullptr;
}

void iniparser_dump(const dictionary* d, FILE* f) {
    if (d == nullptr || f == nullptr) return;
    for (size_t i = 0; i < d->key.size(); ++i) {
        const auto& k = d->key[i];
        if (!k) continue;
        const auto& v = d->val[i];
        if (v) {
            std::fprintf(f, "[%s]=[%s]\n", k->c_str(), v->c_str());
        } else {
            std::fprintf(f, "[%s]=UNDEF\n", k->c_str());
        }
    }
}

int iniparser_dump_ini_text(const dictionary* d, std::string* out) {
    if (d == nullptr || out == nullptr) return -1;
    try {
        ini_text t;
        iniparser_dump_comment(d, t, std::string());
        if (iniparser_getnsec(d) >= 1) {
            for (const auto& k : d->key) {
                if (k && k->find(':') == std::string::npos) iniparser_dumpsection_body(d, *k, t);
            }
        } else {
            // No section: every entry under its full name. Its notes belong to
            // the key alone when the name has no section part.
            for (size_t i = 0; i < d->key.size(); ++i) {
                const auto& k = d->key[i];
                if (!k) continue;
                const auto& v = d->val[i];
                key_value_line(t, *k, v ? *v : std::string(" "));
                iniparser_dump_comment(d, t, (*k)[0] == ':' ? k->substr(1) : *k);
            }
        }
        return finish_text(t, out);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int iniparser_dump_ini(const dictionary* d, FILE* f) {
    std::string text;
    if (f == nullptr || iniparser_dump_ini_text(d, &text) != 0) return -1;
    return std::fwrite(text.data(), 1, text.size(), f) == text.size() ? 0 : -1;
}

int iniparser_dumpsection_ini(const dictionary* d, const char* s, FILE* f) {
    if (d == nullptr || s == nullptr || f == nullptr || !iniparser_find_entry(d, s)) return -1;
    try {
        ini_text t;
        iniparser_dumpsection_body(d, s, t);
        std::string text;
        if (finish_text(t, &text) != 0) return -1;
        return std::fwrite(text.data(), 1, text.size(), f) == text.size() ? 0 : -1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}
