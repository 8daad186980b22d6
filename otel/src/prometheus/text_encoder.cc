/*
 * Renders one collection of metrics as Prometheus text. encode_text() feeds an Encoder in a fixed
 * order: first the info metrics, whose names it reserves, then the metrics of each scope. The
 * Encoder groups series into families by their final name, because a family gets one TYPE line
 * even when several scopes contribute to it. Sample lines are formatted when a metric is added;
 * finish() then only sorts and joins them, so the output order does not depend on the order of
 * scopes.
 */
#include "otel/src/prometheus/text_encoder.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/src/logging/logging.h"
#include "otel/src/prometheus/naming.h"

namespace nimbra::otel::prometheus {
namespace {

constexpr std::string_view kLogTarget = "nimbra_otel::prometheus";

using Labels = std::vector<std::pair<std::string, std::string>>;  // sorted by name

// The lines of one point stay together as a unit, so that sorting series by label never mixes the
// buckets of two histograms.
struct Series {
  Labels labels;
  std::vector<std::string> lines;  // complete sample lines, each ending in '\n'
};

// `type` is a view without an owner; it is set from string literals only, so it cannot dangle.
struct Family {
  std::string help;
  std::string_view type;  // "counter", "gauge", "histogram"
  std::vector<Series> series;
};

std::string format_value(const NumberValue& value) {
  // The case numbers follow the order of the alternatives in NumberValue. If that order changed,
  // std::get would throw here, so change both together.
  switch (value.index()) {
    case 0: return fmt::format("{}", std::get<std::uint64_t>(value));
    case 1: return fmt::format("{}", std::get<std::int64_t>(value));
    case 2: return format_float(std::get<double>(value));
  }
  return "NaN";
}

// Attributes as labels; keys that sanitise to one name join their values with
// ';' in the order of the original keys.
Labels attribute_labels(const AttributeSet& attributes) {
  // The map also sorts by the cleaned name, which set_label() relies on. If "a.b" with 1 comes
  // before "a_b" with 2, the result is one label a_b with the value "1;2".
  std::map<std::string, std::string> merged;
  for (const auto& kv : attributes.entries()) {
    auto [it, inserted] = merged.try_emplace(sanitize_label_name(kv.key), attribute_value_text(kv.value));
    if (!inserted) {
      it->second += ';';
      it->second += attribute_value_text(kv.value);
    }
  }
  return Labels(merged.begin(), merged.end());
}

// Overwrites an existing label or inserts a new one in its sorted place. `labels` must already be
// sorted, or the binary search could miss the name and add it twice.
void set_label(Labels& labels, std::string name, std::string value) {
  auto it = std::lower_bound(labels.begin(), labels.end(), name,
                             [](const auto& label, const std::string& n) { return label.first < n; });
  if (it != labels.end() && it->first == name) {
    it->second = std::move(value);
  } else {
    labels.emplace(it, std::move(name), std::move(value));
  }
}

Labels scope_labels(const InstrumentationScope& scope) {
  Labels labels;
  // Name before version is already sorted order, so this list can be compared with others as it
  // is.
  labels.emplace_back("otel_scope_name", scope.name);
  if (!scope.version.empty()) labels.emplace_back("otel_scope_version", scope.version);
  return labels;
}

Labels point_labels(const AttributeSet& attributes, const Labels& scope) {
  Labels labels = attribute_labels(attributes);
  // Scope labels are applied last, so they win over a point attribute with the same cleaned name.
  for (const auto& [name, value] : scope) set_label(labels, name, value);
  return labels;
}

// A null `le` means that the line has no bucket label; without any label the braces are left out
// as well. `le` is written unescaped because callers pass only formatted numbers or "+Inf".
void append_labels(std::string& line, const Labels& labels, const std::string* le) {
  if (labels.empty() && le == nullptr) return;
  line += '{';
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!first) line += ',';
    first = false;
    line += name;
    line += "=\"";
    line += escape_label_value(value);
    line += '"';
  }
  if (le != nullptr) {
    if (!first) line += ',';
    line += "le=\"";
    line += *le;
    line += '"';
  }
  line += '}';
}

std::string sample_line(std::string_view name, std::string_view suffix, const Labels& labels,
                        const std::string* le, std::string_view value) {
  std::string line(name);
  line += suffix;
  append_labels(line, labels, le);
  line += ' ';
  line += value;
  line += '\n';
  return line;
}

Series number_series(std::string_view name, const NumberDataPoint& point, const Labels& scope) {
  Series series;
  series.labels = point_labels(point.attributes, scope);
  series.lines.push_back(sample_line(name, "", series.labels, nullptr, format_value(point.value)));
  return series;
}

// Turns one point into its bucket lines, then the sum and the count. The "le" label is passed
// separately and never stored in the series labels, so the sum and count lines do not carry it.
Series histogram_series(std::string_view name, const HistogramDataPoint& point, const Labels& scope) {
  Series series;
  series.labels = point_labels(point.attributes, scope);
  // "le" belongs to the bucket lines; an attribute of that name would repeat it.
  std::erase_if(series.labels, [](const auto& label) { return label.first == "le"; });
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < point.bucket_counts.size(); ++i) {
    // Each bucket line counts everything up to its bound: counts 2, 3, 1 with bounds 0.5 and 2.5
    // give 2 for 0.5, 5 for 2.5 and 6 for "+Inf".
    cumulative += point.bucket_counts[i];
    const std::string le = i < point.explicit_bounds.size() ? format_float(point.explicit_bounds[i]) : "+Inf";
    series.lines.push_back(sample_line(name, "_bucket", series.labels, &le, fmt::format("{}", cumulative)));
  }
  if (point.bucket_counts.size() != point.explicit_bounds.size() + 1) {
    // Malformed point: still close the buckets with +Inf.
    const std::string le = "+Inf";
    // Uses the point's total, not the running sum; a point without any buckets thus gets a single
    // "+Inf" line equal to its count.
    series.lines.push_back(sample_line(name, "_bucket", series.labels, &le, fmt::format("{}", point.count)));
  }
  series.lines.push_back(sample_line(name, "_sum", series.labels, nullptr, format_float(point.sum)));
  series.lines.push_back(sample_line(name, "_count", series.labels, nullptr, fmt::format("{}", point.count)));
  return series;
}

class Encoder {
 public:
  explicit Encoder(const TextEncoderOptions& options) : options_(options) {}

  // An info metric: a gauge of value 1 whose labels carry the information.
  void add_info(const std::string& name, std::string help, Labels labels) {
    // Repeated calls with one name add series to the same family, which is how each scope gets its
    // own line under otel_scope_info.
    Family& family = families_[name];
    family.help = std::move(help);
    family.type = "gauge";
    Series series;
    series.labels = std::move(labels);
    series.lines.push_back(sample_line(name, "", series.labels, nullptr, "1"));
    family.series.push_back(std::move(series));
  }

  void add_metric(const Metric& metric, const Labels& scope) {
    const NamingOptions naming{.without_units = options_.without_units,
                               .without_counter_suffixes = options_.without_counter_suffixes};
    const std::string name = metric_family_name(metric, naming);
    std::string_view type = "gauge";
    if (const auto* sum = std::get_if<SumData>(&metric.data); sum != nullptr && sum->monotonic) {
      type = "counter";
    } else if (std::holds_alternative<HistogramData>(metric.data)) {
      type = "histogram";
    }
    // Must come before the family lookup: the info families are gauges, so a gauge of the same
    // name would pass the type check below and mix its series into them.
    if (reserved_.contains(name)) {
      NIMBRA_WARN("Metric {} is left out of the Prometheus text: its name is reserved", metric.name);
      return;
    }
    // The first metric with a name fixes the family's help and type. Later ones of the same type
    // add their series and their own description is ignored; one of another type is dropped whole,
    // since a family can have only one type.
    auto [it, inserted] = families_.try_emplace(name);
    Family& family = it->second;
    if (inserted) {
      family.help = metric.description;
      family.type = type;
    } else if (family.type != type) {
      NIMBRA_WARN("Metric {} is left out of the Prometheus text: {} is already a {}", metric.name, name,
                  family.type);
      return;
    }
    if (const auto* sum = std::get_if<SumData>(&metric.data)) {
      for (const auto& point : sum->points) family.series.push_back(number_series(name, point, scope));
    } else if (const auto* gauge = std::get_if<GaugeData>(&metric.data)) {
      for (const auto& point : gauge->points) family.series.push_back(number_series(name, point, scope));
    } else if (const auto* histogram = std::get_if<HistogramData>(&metric.data)) {
      for (const auto& point : histogram->points) {
        family.series.push_back(histogram_series(name, point, scope));
      }
    }
  }

  // Metrics may not take this family name.
  void reserve(std::string name) { reserved_.insert(std::move(name)); }

  std::string finish() {
    std::string out;
    for (auto& [name, family] : families_) {
      // A metric without points still created its family above; skipping it here avoids a header
      // with no samples.
      if (family.series.empty()) continue;
      if (!family.help.empty()) out += fmt::format("# HELP {} {}\n", name, escape_help(family.help));
      out += fmt::format("# TYPE {} {}\n", name, family.type);
      // Series are ordered by their label lists, and those with equal labels keep the order in
      // which they were added.
      std::stable_sort(family.series.begin(), family.series.end(),
                       [](const Series& a, const Series& b) { return a.labels < b.labels; });
      for (const auto& series : family.series) {
        for (const auto& line : series.lines) out += line;
      }
    }
    return out;
  }

 private:
  // A reference, so the options must outlive the encoder; in encode_text() the encoder is a local
  // and the options are the caller's argument.
  const TextEncoderOptions& options_;
  std::map<std::string, Family> families_;  // sorted by name
  std::set<std::string> reserved_;
};

}  // namespace

// The value is written between double quotes, so quotes are escaped along with backslashes and
// line feeds. A raw line feed would end the sample line early.
std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// Help text is not quoted, so double quotes pass unchanged, unlike in label values.
std::string escape_help(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string format_float(double value) {
  // Special values are spelled out because fmt would print "nan" and "inf", not the spellings used
  // in this text.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

std::string encode_text(const ResourceMetrics& metrics, const TextEncoderOptions& options) {
  Encoder encoder(options);
  if (!options.without_target_info && !metrics.resource.attributes.empty()) {
    encoder.add_info("target_info", "Target metadata", attribute_labels(metrics.resource.attributes));
    // Reserved only when the info metric is written; with it switched off or no resource
    // attributes, a metric may use the name itself.
    encoder.reserve("target_info");
  }
  if (!options.without_scope_info) {
    for (const auto& scope_metrics : metrics.scope_metrics) {
      if (scope_metrics.metrics.empty()) continue;
      encoder.add_info("otel_scope_info", "Instrumentation Scope metadata",
                       scope_labels(scope_metrics.scope));
    }
    // Reserved even when no scope had metrics. It has to happen before the loop below, because
    // add_metric() checks the name as each metric comes in.
    encoder.reserve("otel_scope_info");
  }
  for (const auto& scope_metrics : metrics.scope_metrics) {
    // The option drops the scope labels from the samples too, not just the info metric. Same-named
    // series from two scopes can then have equal labels, and both are written.
    const Labels scope = options.without_scope_info ? Labels{} : scope_labels(scope_metrics.scope);
    for (const auto& metric : scope_metrics.metrics) encoder.add_metric(metric, scope);
  }
  return encoder.finish();
}

}  // namespace nimbra::otel::prometheus
