/*
 * Turns a JSON routing section into ordered rules and balancers, then picks an outbound tag for
 * one connection. from_config reads the domain strategy, passes each rule through read_rule, and
 * collects each balancer's tag and selector prefixes. read_rule turns every condition into an
 * optional typed list, where absent means no constraint. route tries rules_ in order, requires
 * every condition a rule holds, and gives the first match to target, which returns the rule's
 * outbound or a balancer pick. Each route call resolves a domain at most once, and only as
 * strategy_ allows. Addresses are 16 bytes so IPv4 and IPv6 networks share one comparison.
 */
#include "routing.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

namespace quorvane::standin::xray {
namespace {

// The ranges the core's "geoip:private" list holds: addresses that are not globally routable.
constexpr const char* kPrivateNetworks[] = {
    "0.0.0.0/8",      "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8",
    "169.254.0.0/16", "172.16.0.0/12",  "192.0.0.0/24",  "192.0.2.0/24",
    "192.88.99.0/24", "192.168.0.0/16", "198.18.0.0/15", "198.51.100.0/24",
    "203.0.113.0/24", "224.0.0.0/4",    "240.0.0.0/4",   "255.255.255.255/32",
    "::/128",         "::1/128",        "fc00::/7",      "fe80::/10",
    "ff00::/8"};

// Keys of a rule that are not conditions; every other key is one.
const std::set<std::string> kRuleFields = {"type", "outboundTag", "balancerTag", "ruleTag",
                                           "domainMatcher"};

// Domains and patterns are both lowered, which is what makes domain matching case-blind.
std::string lower(std::string text) {
  // Each byte goes through unsigned char first, since std::tolower on a negative char value is
  // undefined.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(const std::string& text) {
  // Only spaces and tabs are stripped, so " 80\t" becomes "80" and an all-blank piece becomes "".
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  // find_last_not_of cannot return npos here, because begin already found a non-blank character.
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// Every piece, empty ones included ("80," is "80" and "").
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  for (std::size_t begin = 0;;) {
    const auto end = text.find(separator, begin);
    // When end is npos, end - begin is still past the end, so substr takes the rest of the text.
    out.push_back(trim(text.substr(begin, end - begin)));
    if (end == std::string::npos) return out;
    // Empty pieces are kept: "a,,b" yields "a", "", "b", and the port parser then rejects the "".
    begin = end + 1;
  }
}

bool starts_with(const std::string& text, const std::string& prefix) {
  // rfind anchored at position 0 only tests the start, so it never scans the rest of the text.
  return text.rfind(prefix, 0) == 0;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A list of strings, or one string standing for a list of one; nullopt for anything else.
std::optional<std::vector<std::string>> strings(const Json& value) {
  if (value.is_string()) return std::vector<std::string>{value.get<std::string>()};
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : value) {
    // A single non-string item fails the whole list instead of being skipped.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// max_length keeps std::stoi from overflowing: prefix lengths allow 3 digits and ports allow 5.
bool all_digits(const std::string& text, std::size_t max_length) {
  return !text.empty() && text.size() <= max_length &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::optional<Address> parse_address(const std::string& text) {
  Address out{};
  in_addr v4{};
  // IPv4 becomes ::ffff:a.b.c.d, with bytes 10 and 11 set to 0xff and the address in bytes 12 to
  // 15. A bracketed "[::1]" parses as neither family.
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  // inet_pton writes the 16 IPv6 bytes straight into the array.
  if (::inet_pton(AF_INET6, text.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

// "a.b.c.d/n", "x:y::/n", or a single address (all of its bits).
std::optional<Network> parse_network(const std::string& text) {
  const auto slash = text.find('/');
  const std::string host = text.substr(0, slash);
  const auto base = parse_address(host);
  if (!base) return std::nullopt;
  const int offset = host.find(':') == std::string::npos ? 96 : 0;
  if (slash == std::string::npos) return Network{*base, 128};
  const std::string length = text.substr(slash + 1);
  if (!all_digits(length, 3) || std::stoi(length) + offset > 128) return std::nullopt;
  // The base keeps any host bits below the prefix; in_network masks both sides, so they never
  // affect a match.
  return Network{*base, std::stoi(length) + offset};
}

bool in_network(const Address& address, const Network& network) {
  int bits = network.bits;
  // This walks whole bytes while prefix bits remain. A zero-bit network skips the loop and
  // contains every address.
  for (std::size_t i = 0; i < address.size() && bits > 0; ++i, bits -= 8) {
    const int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((address[i] & mask) != (network.base[i] & mask)) return false;
  }
  return true;
}

std::optional<std::string> default_outbound(const std::vector<std::string>& outbounds) {
  // With no outbounds there is nothing to fall back to, and route reports nowhere to go.
  if (outbounds.empty()) return std::nullopt;
  return outbounds.front();
}

}  // namespace

Result<Router::Rule> Router::read_rule(const Json& json) {
  if (!json.is_object()) return Error{"routing rule is not an object"};
  Rule rule;
  // A non-string outboundTag or balancerTag makes value() throw, which from_config turns into an
  // error.
  rule.outbound_tag = json.value("outboundTag", "");
  rule.balancer_tag = json.value("balancerTag", "");
  if (rule.outbound_tag.empty() && rule.balancer_tag.empty()) {
    return Error{"neither outboundTag nor balancerTag is specified in routing rule"};
  }
  // Any key outside kRuleFields counts as a condition, including unsupported ones, so such a rule
  // loads but never matches.
  bool conditions = false;
  for (const auto& [key, value] : json.items()) {
    if (kRuleFields.contains(key)) continue;
    conditions = true;
    if (key == "domain") {
      auto entries = strings(value);
      if (!entries) return Error{"invalid domain list in routing rule"};
      // The list exists even if every entry is skipped below, and an empty list never matches.
      rule.domains.emplace();
      for (const std::string& entry : *entries) {
        using Kind = DomainPattern::Kind;
        if (starts_with(entry, "geosite:") || starts_with(entry, "ext:")) continue;
        if (starts_with(entry, "regexp:")) {
          std::string source = entry.substr(7);
          auto flags = std::regex::ECMAScript;
          // std::regex has no inline flags, so a leading "(?i)" becomes the icase flag instead.
          if (starts_with(source, "(?i)")) {
            source.erase(0, 4);
            flags |= std::regex::icase;
          }
          try {
            // Keeps the whole entry as text for the error message; only the compiled pattern is
            // used to match.
            rule.domains->push_back({Kind::kRegexp, entry, std::regex(source, flags)});
          } catch (const std::regex_error&) {
            return Error{"invalid regexp in routing rule: " + entry};
          }
        } else if (starts_with(entry, "full:")) {
          rule.domains->push_back({Kind::kFull, lower(entry.substr(5)), {}});
        } else if (starts_with(entry, "domain:")) {
          rule.domains->push_back({Kind::kSubdomain, lower(entry.substr(7)), {}});
        } else if (starts_with(entry, "keyword:")) {
          rule.domains->push_back({Kind::kSubstring, lower(entry.substr(8)), {}});
        } else {
          // An entry without a known prefix is matched as a substring, the same as "keyword:".
          rule.domains->push_back({Kind::kSubstring, lower(entry), {}});
        }
      }
    } else if (key == "ip") {
      auto entries = strings(value);
      if (!entries) return Error{"invalid ip list in routing rule"};
      rule.ips.emplace();
      for (const std::string& entry : *entries) {
        if (entry == "geoip:private") {
          // Dereferencing is sound only because every entry in kPrivateNetworks parses; an edit
          // that broke one would break every "geoip:private" rule.
          for (const char* network : kPrivateNetworks) rule.ips->push_back(*parse_network(network));
          continue;
        }
        if (starts_with(entry, "geoip:") || starts_with(entry, "ext:")) continue;
        const auto network = parse_network(entry);
        // One bad address fails the whole rule, and from_config then fails the whole
        // configuration.
        if (!network) return Error{"invalid IP in routing rule: " + entry};
        rule.ips->push_back(*network);
      }
    } else if (key == "port") {
      rule.ports.emplace();
      // An integer port is written out as decimal text, so 443 and "443" go through the same range
      // parser.
      const auto text = value.is_number_integer() ? std::optional(std::to_string(value.get<long>()))
                        : value.is_string()       ? std::optional(value.get<std::string>())
                                                  : std::nullopt;
      if (!text) return Error{"invalid port in routing rule"};
      for (const std::string& piece : split(*text, ',')) {
        const auto dash = piece.find('-');
        const std::string from = trim(piece.substr(0, dash));
        // A piece without a dash is a range of one port, such as "53" giving 53 to 53.
        const std::string to = dash == std::string::npos ? from : trim(piece.substr(dash + 1));
        const auto number = [](const std::string& s) {
          return all_digits(s, 5) ? std::stoi(s) : -1;
        };
        const int low = number(from);
        const int high = number(to);
        // This refuses "2000-1000" (high below low), "70000" (above 65535), "", and "-1", because
        // the text before the dash is empty and gives -1. Port 0 is accepted.
        if (low < 0 || high < low || high > 65535) {
          return Error{"invalid port range in routing rule: " + piece};
        }
        rule.ports->push_back({low, high});
      }
    } else if (key == "network") {
      const auto names =
          value.is_string() ? std::optional(split(value.get<std::string>(), ',')) : strings(value);
      if (!names) return Error{"invalid network in routing rule"};
      // Array names are trimmed and lowered here; string names were already split and trimmed. A
      // list without "tcp", such as "udp", leaves tcp false, so the rule never matches.
      rule.tcp = std::any_of(names->begin(), names->end(),
                             [](const std::string& name) { return lower(trim(name)) == "tcp"; });
    } else if (key == "inboundTag") {
      rule.inbound_tags = strings(value);
      if (!rule.inbound_tags) return Error{"invalid inboundTag in routing rule"};
    } else {
      // The rule is flagged instead of refused, and matches() rejects it on every route.
      rule.unsupported = true;
    }
  }
  if (!conditions) return Error{"this rule has no effective fields"};
  return rule;
}

Result<Router> Router::from_config(const Json& routing) try {
  Router router;
  // A null section gives an empty AsIs router, so route always returns the first outbound.
  if (routing.is_null()) return router;
  if (!routing.is_object()) return Error{"routing is not an object"};
  const std::string strategy = routing.value("domainStrategy", "AsIs");
  if (strategy == "IPIfNonMatch") router.strategy_ = Strategy::kIpIfNonMatch;
  // Any other strategy text, including a misspelled one, stays AsIs.
  if (strategy == "IPOnDemand") router.strategy_ = Strategy::kIpOnDemand;
  for (const auto& json : routing.value("rules", Json::array())) {
    auto rule = read_rule(json);
    // The first rule that fails to parse stops loading, and no partial router is returned.
    if (!rule) return Error{rule.error()};
    router.rules_.push_back(std::move(rule).value());
  }
  for (const auto& balancer : routing.value("balancers", Json::array())) {
    if (!balancer.is_object()) return Error{"balancer is not an object"};
    // A balancer without a selector gets an empty prefix list, so it never has candidates.
    const auto selector = strings(balancer.value("selector", Json::array()));
    if (!selector) return Error{"invalid balancer selector"};
    router.balancers_.emplace_back(balancer.value("tag", ""), *selector);
  }
  return router;
} catch (const Json::exception& e) {  // a field of the wrong type
  return Error{e.what()};
}

std::optional<std::string> Router::target(const Rule& rule,
                                          const std::vector<std::string>& outbounds,
                                          const Chooser& choose) const {
  if (!rule.outbound_tag.empty()) {
    // An outbound tag that is not among the current outbounds sends the connection nowhere; there
    // is no fallback to the default here.
    if (contains(outbounds, rule.outbound_tag)) return rule.outbound_tag;
    return std::nullopt;
  }
  std::vector<std::string> candidates;
  for (const auto& [tag, selector] : balancers_) {
    // Only the first balancer with this tag is used, because of the break below; later duplicates
    // are ignored.
    if (tag != rule.balancer_tag) continue;
    for (const std::string& outbound : outbounds) {
      if (std::any_of(selector.begin(), selector.end(),
                      [&](const std::string& prefix) { return starts_with(outbound, prefix); })) {
        candidates.push_back(outbound);
      }
    }
    break;
  }
  if (candidates.empty()) return default_outbound(outbounds);
  // The chooser's answer is clamped to the last candidate. With 3 candidates, a pick of 7 becomes
  // index 2.
  return candidates[std::min(choose(candidates.size()), candidates.size() - 1)];
}

std::optional<std::string> Router::route(const Destination& to,
                                         const std::vector<std::string>& outbounds,
                                         const Resolver& resolve, const Chooser& choose) const {
  // For an IP literal the domain stays empty and resolved starts true, so the resolver is never
  // called.
  const std::optional<Address> literal = parse_address(to.host);
  const std::string domain = literal ? "" : lower(to.host);
  std::vector<Address> addresses;
  if (literal) addresses.push_back(*literal);
  bool resolved = literal.has_value();
  const auto resolve_domain = [&] {
    if (resolved) return;
    resolved = true;
    // Resolver results that do not parse as addresses are dropped silently.
    for (const std::string& text : resolve(domain)) {
      if (auto address = parse_address(text)) addresses.push_back(*address);
    }
  };

  const auto domain_matches = [&](const DomainPattern& p) {
    switch (p.kind) {
      case DomainPattern::Kind::kFull:
        return domain == p.text;
      case DomainPattern::Kind::kSubdomain:
        // The character before the suffix must be a dot, so "example.com" matches "a.example.com"
        // but not "badexample.com".
        return domain == p.text || (domain.size() > p.text.size() && domain.ends_with(p.text) &&
                                    domain[domain.size() - p.text.size() - 1] == '.');
      case DomainPattern::Kind::kSubstring:
        return domain.find(p.text) != std::string::npos;
      case DomainPattern::Kind::kRegexp:
        return std::regex_search(domain, p.pattern);
    }
    return false;
  };
  const auto matches = [&](const Rule& rule) {
    if (rule.unsupported) return false;
    if (rule.inbound_tags && !contains(*rule.inbound_tags, to.inbound_tag)) return false;
    if (rule.tcp && !*rule.tcp) return false;
    if (rule.ports && std::none_of(rule.ports->begin(), rule.ports->end(), [&](PortRange r) {
          return to.port >= r.from && to.port <= r.to;
        })) {
      return false;
    }
    // A domain rule can never match a destination given as an IP literal, whose domain is empty.
    if (rule.domains && (domain.empty() || std::none_of(rule.domains->begin(), rule.domains->end(),
                                                        domain_matches))) {
      return false;
    }
    if (rule.ips) {
      // IPOnDemand resolves only when a rule reaches its ip check, after its cheaper conditions
      // have passed. Under AsIs, and in IPIfNonMatch's first pass, a domain has no addresses, so
      // ip rules fail.
      if (strategy_ == Strategy::kIpOnDemand) resolve_domain();
      const bool any = std::any_of(addresses.begin(), addresses.end(), [&](const Address& a) {
        return std::any_of(rule.ips->begin(), rule.ips->end(),
                           [&](const Network& n) { return in_network(a, n); });
      });
      if (!any) return false;
    }
    return true;
  };

  for (const Rule& rule : rules_) {
    // The first matching rule decides, even when target yields nullopt; later rules are not tried.
    if (matches(rule)) return target(rule, outbounds, choose);
  }
  // The retry happens only if nothing has resolved yet; for literals resolved is already true, so
  // they get one pass.
  if (strategy_ == Strategy::kIpIfNonMatch && !resolved) {
    resolve_domain();
    for (const Rule& rule : rules_) {
      if (matches(rule)) return target(rule, outbounds, choose);
    }
  }
  return default_outbound(outbounds);
}

}  // namespace quorvane::standin::xray
