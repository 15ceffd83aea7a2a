// Reading the members of a saved report: the path of each, the version
// from which each is required, and the first member found wrong, so that
// the reader's errors are values that name the member.
#pragma once

#include "probe/record/report_schema.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tickprobe::saved {

using nlohmann::json;
using u64 = std::uint64_t;

// A member that no version requires.
inline constexpr int kOptional = std::numeric_limits<int>::max();
// Members that only the page reads are required from the oldest version it
// draws; those that compare reads, from the version that added them.
inline constexpr int kDrawn = kOldestDrawnVersion;
inline constexpr int kFirst = 1;

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// Reads the members of one document of a known version, remembering the
// first that is missing where that version has it, or of the wrong type,
// or beyond its type's range; what it returns then is the type's none.
// `at` is the path of the object read, ready for a member's name
// ("cpus[0].gaps.").
class Reader {
public:
    Reader(std::string name, int version) : name_(std::move(name)), version_(version) {}

    [[nodiscard]] int version() const { return version_; }
    [[nodiscard]] bool failed() const { return !error_.empty(); }
    [[nodiscard]] const std::string& error() const { return error_; }
    void fail(const std::string& what) {
        if (error_.empty()) error_ = name_ + ": " + what;
    }

    // The member, or nullptr where it is missing: an error from `since` on.
    const json* member(const json& j, const char* key, const std::string& at, int since) {
        if (j.is_object()) {
            if (const auto found = j.find(key); found != j.end()) return &*found;
        }
        if (version_ >= since) fail(at + key + " is missing");
        return nullptr;
    }

    template <typename T>
    T as(const json& v, const std::string& path) {
        if constexpr (std::is_same_v<T, bool>) {
            if (v.is_boolean()) return v.get<bool>();
            fail(path + " is not true or false");
        } else if constexpr (std::is_integral_v<T>) {
            // Counts, durations and CPU numbers are whole numbers in every
            // report: a fraction or a sign is no such report's.
            const bool whole =
                v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
            if (!whole) {
                fail(path + " is not a whole number");
            } else if (v.get<u64>() > u64{std::numeric_limits<T>::max()}) {
                fail(path + " is " + v.dump() + ", beyond what a report holds");
            } else {
                return static_cast<T>(v.get<u64>());
            }
        } else if constexpr (std::is_same_v<T, double>) {
            // Shares, seconds and rates: none beyond what a count holds.
            if (!v.is_number()) {
                fail(path + " is not a number");
            } else if (!(std::abs(v.get<double>()) < 9.2e18)) {
                fail(path + " is " + v.dump() + ", beyond what a report holds");
            } else {
                return v.get<double>();
            }
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (v.is_string()) return v.get<std::string>();
            fail(path + " is not text");
        } else if constexpr (IsVector<T>::value) {
            T out;
            if (!v.is_array()) {
                fail(path + " is not a list");
                return out;
            }
            for (std::size_t i = 0; i < v.size() && !failed(); ++i) {
                out.push_back(
                    as<typename T::value_type>(v[i], path + "[" + std::to_string(i) + "]"));
            }
            return out;
        }
        return T{};
    }

    // A member the report has from `since` on (by default from the oldest
    // version drawn); none in an older one.
    template <typename T>
    T get(const json& j, const char* key, const std::string& at, int since = kDrawn) {
        const json* v = member(j, key, at, since);
        return v == nullptr ? T{} : as<T>(*v, at + key);
    }
    // A member that may be null, or missing from a report before `since`.
    template <typename T>
    std::optional<T> maybe(const json& j, const char* key, const std::string& at,
                           int since = kOptional) {
        const json* v = member(j, key, at, since);
        if (v == nullptr || v->is_null()) return std::nullopt;
        return as<T>(*v, at + key);
    }
    template <typename T>
    T or_none(const json& j, const char* key, const std::string& at) {
        return maybe<T>(j, key, at).value_or(T{});
    }
    // A text that the report writes as null where there is none.
    std::string text(const json& j, const char* key, const std::string& at) {
        return or_none<std::string>(j, key, at);
    }
    // An object member; an empty one where it is missing and may be.
    const json& object(const json& j, const char* key, const std::string& at, int since = kDrawn) {
        const json* v = member(j, key, at, since);
        if (v == nullptr) return empty_object();
        if (v->is_object()) return *v;
        fail(at + key + " is not an object");
        return empty_object();
    }
    // An object member that is null or missing where there is none.
    const json* nullable(const json& j, const char* key, const std::string& at) {
        const json* v = member(j, key, at, kOptional);
        if (v == nullptr || v->is_null()) return nullptr;
        if (v->is_object()) return v;
        fail(at + key + " is not an object");
        return nullptr;
    }
    // A list member; an empty one where it is missing and may be.
    const json& list(const json& j, const char* key, const std::string& at, int since = kDrawn) {
        const json* v = member(j, key, at, since);
        if (v == nullptr) return empty_list();
        if (v->is_array()) return *v;
        fail(at + key + " is not a list");
        return empty_list();
    }

private:
    static const json& empty_object() {
        static const json kEmpty = json::object();
        return kEmpty;
    }
    static const json& empty_list() {
        static const json kEmpty = json::array();
        return kEmpty;
    }

    std::string name_;
    int version_;
    std::string error_;
};

inline std::string item(const std::string& at, const char* key, std::size_t i) {
    return at + key + "[" + std::to_string(i) + "].";
}

}  // namespace tickprobe::saved
