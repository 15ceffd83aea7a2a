#include "probe/report/rule_text.hpp"

#include "common/numfmt.hpp"
#include "probe/base/units.hpp"
#include "probe/judge/rules.hpp"

namespace tickprobe {

std::string describe_rule_value(const Rule& rule) {
    const RuleInfo& info = rule_info(rule.id);
    std::string value;
    std::string limit;
    // There is no default case: a unit without a case here would leave both texts empty.
    switch (info.unit) {
        case RuleUnit::ratio:
            value = common::numfmt::fixed(rule.value, 2);
            limit = common::numfmt::plain(rule.limit);
            break;
        case RuleUnit::count:
            value = common::numfmt::fixed(rule.value, 0);
            limit = common::numfmt::plain(rule.limit);
            break;
        case RuleUnit::share:
            value = format_percent(rule.value);
            // Shares are held as fractions, so a limit of 0.99 reads 99%.
            limit = common::numfmt::plain(rule.limit * 100.0) + "%";
            break;
        case RuleUnit::duration:
            value = format_duration(rule.value);
            limit = format_duration(rule.limit);
            break;
    }
    return value + std::string(info.value_suffix) + " (limit " + std::string(info.limit_prefix) +
           limit + ")";
}

}  // namespace tickprobe
