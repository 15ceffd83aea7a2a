#include "probe/compare/run_figures.hpp"

#include "common/text.hpp"
#include "probe/judge/causes.hpp"
#include "probe/record/report_schema.hpp"

#include <algorithm>
#include <chrono>

namespace tickprobe {

namespace {

using u64 = std::uint64_t;

StretchFigures stretch_figures(const Stretches& s) {
    StretchFigures f;
    f.width_ns = s.width_ns;
    for (std::size_t k = 0; k < Stretch::kBounds; ++k) {
        f.bounds_ns.push_back(Stretch::bound_ns(k));
    }
    for (const Stretch& x : s.stretches) {
        f.count.push_back(x.count);
        f.above_1us.push_back(x.above_1us);
        f.above_10us.push_back(x.above_10us);
        f.max_ns.push_back(x.max_ns);
        f.windows.push_back(x.windows);
        f.windows_failed.push_back(x.windows_failed);
        f.buckets.emplace_back(x.buckets.begin(), x.buckets.end());
    }
    return f;
}

// A phase's figures; its stretches where the report has them (version 5 on).
DistributionFigures distribution_figures(const Distribution& d, u64 duration_ns, const Stretches& s,
                                         bool stretched) {
    const Histogram& h = d.histogram;
    DistributionFigures f;
    f.count = h.count();
    f.duration_ns = duration_ns;
    f.p50_ns = h.percentile(0.5);
    f.p99_ns = h.percentile(0.99);
    f.p99_9_ns = h.percentile(0.999);
    f.p99_99_ns = h.percentile(0.9999);
    f.max_ns = h.max();
    f.above_1us = d.above_1us;
    f.above_10us = d.above_10us;
    for (const Histogram::Bucket& b : h.buckets())
        f.buckets.push_back({b.lower_ns, b.upper_ns, b.count});
    if (stretched) f.stretches = stretch_figures(s);
    return f;
}

// One cause per key: the processes that share one ("kworker/3:*") are
// summed, their time in each stretch too; a time that one of them lacks
// leaves the sum unknown.
std::vector<CauseFigure> summed_by_key(std::vector<CauseFigure> causes) {
    std::vector<CauseFigure> out;
    for (CauseFigure& cause : causes) {
        const auto same = std::ranges::find(out, cause.name, &CauseFigure::name);
        if (same == out.end()) {
            out.push_back(std::move(cause));
            continue;
        }
        same->share += cause.share;
        same->count += cause.count;
        const bool timed = same->ns.has_value() && cause.ns.has_value();
        same->ns =
            timed ? std::optional(same->ns.value_or(0) + cause.ns.value_or(0)) : std::nullopt;
        std::optional<std::vector<u64>>& sum = same->stretch_ns;
        const std::optional<std::vector<u64>>& more = cause.stretch_ns;
        if (sum && more && sum->size() == more->size()) {
            for (std::size_t k = 0; k < more->size(); ++k) (*sum)[k] += (*more)[k];
        } else {
            sum.reset();
        }
    }
    return out;
}

// A counted run-queue wait of waits too short to tell from the switches'
// cost has no share of the gaps, as this version writes it, whichever
// version gave it one: its phase's time, over its switches.
bool short_counted_wait(const CauseLine& cause) {
    return cause.key == kRunQueueWaitName && cause.phase_ns &&
           waits_are_short(*cause.phase_ns, cause.count.value_or(0));
}

// The causes of the gaps of 10 µs or more, by key; a counted cause whose
// time no counter sees has no share to compare.
std::vector<CauseFigure> cause_figures(const CauseTable& table) {
    std::vector<CauseFigure> out;
    for (const CauseLine& line : table.causes) {
        if (!line.share || short_counted_wait(line)) continue;
        out.push_back({line.key, std::string(evidence_name(line.evidence)), *line.share,
                       line.count.value_or(0), line.ns,
                       line.stretch_ns.empty() ? std::nullopt : std::optional(line.stretch_ns)});
    }
    return summed_by_key(std::move(out));
}

CpuFigures cpu_figures(const CpuRun& cpu, int version) {
    const CpuMeasurement& m = cpu.measured;
    const bool stretched = version >= kStretchesVersion;
    CpuFigures f;
    f.cpu = m.cpu;
    f.gaps = distribution_figures(m.gaps.gaps, m.gaps.duration_ns, m.gaps.stretches, stretched);
    f.wakeups = distribution_figures(m.wakeups.latencies, m.wakeups.duration_ns,
                                     m.wakeups.stretches, stretched);
    if (const auto& s = cpu.summary.stability)
        f.stability = StabilityFigures{s->share, s->low, s->high};
    const std::vector<CauseTable>& tables = cpu.summary.causes.gaps;
    if (tables.size() >= 2) {
        f.gaps_10us = tables[1].gaps;
        f.causes = cause_figures(tables[1]);
    }
    for (const Rule& rule : cpu.verdict.rules) f.rules.emplace_back(rule.id, rule.ok);
    return f;
}

// The figures of one run: `facts` and `cpus`, with the host's CPU model as
// the report gives it (`shown`, its CPUs and the one shown in detail).
RunFigures figures_of(const SavedReport& saved, const std::string& source, const RunFacts& facts,
                      const std::vector<CpuRun>& cpus) {
    const FinishedRun& pooled = saved.run;
    const HostFacts& host = facts.host;
    RunFigures run;
    run.schema_version = saved.schema_version;
    run.source = source;
    // An older report without a time reads as the clock's start: none.
    if (facts.started_at.time_since_epoch().count() != 0) {
        run.started_at = common::rfc3339_utc(facts.started_at);
    }
    run.hostname = host.hostname.value_or("");
    run.kernel = host.kernel.value_or("");
    run.cpu_model = host_cpu_facts(pooled.cpus, pooled.detail).model.value_or("");
    run.hypervisor = host.hypervisor.value_or("");
    run.requested_s = facts.requested_s;
    run.interrupted = facts.stop_signal != 0;
    run.paused = facts.paused;
    if (host.load_average && !host.load_average->empty())
        run.load_1min = host.load_average->front();
    run.interval_ns = facts.wakeups.interval_ns;
    run.rt = facts.wakeups.rt;
    for (const CpuRun& cpu : cpus) run.cpus.push_back(cpu_figures(cpu, saved.schema_version));
    return run;
}

}  // namespace

RunFigures run_figures(const SavedReport& saved, const std::string& source) {
    return figures_of(saved, source, saved.run.facts, saved.run.cpus);
}

std::vector<RunFigures> each_run_figures(const SavedReport& saved, const std::string& source) {
    if (saved.run.runs.empty()) return {run_figures(saved, source)};
    std::vector<RunFigures> out;
    for (std::size_t i = 0; i < saved.run.runs.size(); ++i) {
        const RepeatedRun& made = saved.run.runs[i];
        out.push_back(figures_of(saved, source, made.facts, made.cpus));
        out.back().place = i;
    }
    return out;
}

std::expected<RunFigures, common::Error> read_report(std::string_view text,
                                                     const std::string& name) {
    const auto saved = read_report_text(text, name);
    if (!saved) return std::unexpected(saved.error());
    return run_figures(*saved, name);
}

std::expected<std::vector<RunFigures>, common::Error> read_report_runs(std::string_view text,
                                                                       const std::string& name) {
    const auto saved = read_report_text(text, name);
    if (!saved) return std::unexpected(saved.error());
    return each_run_figures(*saved, name);
}

std::vector<int> cpu_numbers(const RunFigures& run) {
    std::vector<int> out;
    out.reserve(run.cpus.size());
    for (const CpuFigures& f : run.cpus) out.push_back(f.cpu);
    std::ranges::sort(out);
    return out;
}

}  // namespace tickprobe
