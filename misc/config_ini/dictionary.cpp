/*
 * Implements the dictionary declared in dictionary.h. dictionary_new sizes the entry arrays and
 * fixed 128-slot comment arrays, and every other function takes that result. dictionary_find scans
 * every slot, comparing the stored hash before the name. dictionary_set uses it to replace a value
 * in place, or fills a free slot, doubling the arrays when all are used. dictionary_unset frees a
 * slot, which a later insert can reuse.
 */
#include "misc/config_ini/dictionary.h"

#include <cstring>
#include <new>

namespace {
constexpr int kMinSize = 128;
}

// Sizes below 128, including 0 and negatives, become 128. Allocation failure returns nullptr
// rather than throwing.
dictionary* dictionary_new(int size) {
    if (size < kMinSize) size = kMinSize;
    try {
        auto* d = new dictionary;
        d->size = size;
        d->val.resize(static_cast<size_t>(size));
        d->key.resize(static_cast<size_t>(size));
        d->hash.resize(static_cast<size_t>(size));
        d->csize = kMinSize;
        d->comment.resize(kMinSize);
        d->chash.resize(kMinSize);
        d->cowner.resize(kMinSize);
        d->ctype.resize(kMinSize);
        return d;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void dictionary_del(dictionary* d) { delete d; }

// Jenkins one-at-a-time.
uint32_t dictionary_hash(const char* key) {
    if (key == nullptr) return 0;
    uint32_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p != 0; ++p) {
        h += *p;
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

// Linear over all slots, not a probe sequence, so the result does not depend on where the entry
// was placed. Equal hashes still need equal names.
int dictionary_find(const dictionary* d, const char* key) {
    if (d == nullptr || key == nullptr) return -1;
    const uint32_t h = dictionary_hash(key);
    for (int i = 0; i < d->size; ++i) {
        const auto& k = d->key[static_cast<size_t>(i)];
        if (k && d->hash[static_cast<size_t>(i)] == h && *k == key) return i;
    }
    return -1;
}

// def is returned only for a missing key. A present key with no value, such as a section, returns
// nullptr.
const char* dictionary_get(const dictionary* d, const char* key, const char* def) {
    const int i = dictionary_find(d, key);
    if (i < 0) return def;
    const auto& v = d->val[static_cast<size_t>(i)];
    return v ? v->c_str() : nullptr;
}

// A null val stores nullopt. An existing key keeps its slot and only its value changes.
int dictionary_set(dictionary* d, const char* key, const char* val) {
    if (d == nullptr || key == nullptr) return -1;
    try {
        std::optional<std::string> v;
        if (val != nullptr) v.emplace(val);
        if (d->n > 0) {
            const int i = dictionary_find(d, key);
            if (i >= 0) {
                d->val[static_cast<size_t>(i)] = std::move(v);
                return 0;
            }
        }
        // Example: with 128 of 128 slots used, all three arrays grow to 256, so the free-slot
        // search below starts at slot 128, which is free.
        if (d->n == d->size) {
            const size_t doubled = static_cast<size_t>(d->size) * 2;
            dictionary_grow(doubled, d->val, d->key, d->hash);
            d->size = static_cast<int>(doubled);
        }
        // n < size holds here, so at least one free slot exists and the wrapping search ends.
        std::string name(key);
        // First free slot from index n onward, wrapping to 0.
        int slot = d->n;
        while (d->key[static_cast<size_t>(slot)]) slot = (slot + 1) % d->size;
        d->key[static_cast<size_t>(slot)] = std::move(name);
        d->val[static_cast<size_t>(slot)] = std::move(v);
        d->hash[static_cast<size_t>(slot)] = dictionary_hash(key);
        d->n++;
        return 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

// A missing key leaves the dictionary unchanged.
void dictionary_unset(dictionary* d, const char* key) {
    const int i = dictionary_find(d, key);
    if (i < 0) return;
    d->key[static_cast<size_t>(i)].reset();
    d->val[static_cast<size_t>(i)].reset();
    d->hash[static_cast<size_t>(i)] = 0;
    d->n--;
}

void dictionary_dump(const dictionary* d, FILE* out) {
    if (d == nullptr || out == nullptr) return;
    if (d->n < 1) {
        std::fprintf(out, "empty dictionary\n");
        return;
    }
    for (int i = 0; i < d->size; ++i) {
        const auto& k = d->key[static_cast<size_t>(i)];
        if (!k) continue;
        const auto& v = d->val[static_cast<size_t>(i)];
        std::fprintf(out, "%20s\t[%s]\n", k->c_str(), v ? v->c_str() : "UNDEF");
    }
}
