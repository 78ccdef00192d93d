// Routing of the stand-in core: picks, for one connection, the outbound that the
// configuration's `routing` section sends it to.
//
// Supported, with the meaning the core gives them:
//   rules      first match in order; every condition a rule names must hold, any entry of a
//              list may match; `outboundTag`, else `balancerTag`
//   domain     "full:" exact, "domain:" the name or a subdomain, "keyword:" and a plain entry
//              a substring, "regexp:" a search (a leading "(?i)" ignores case); case-blind
//   ip         CIDR or a single address, IPv4 or IPv6; "geoip:private" is built in
//   port       a number, or text of numbers and ranges ("53", "1000-2000", "80,443")
//   network    the stand-in carries TCP only: a rule matches when its list names "tcp"
//   inboundTag the tag of the inbound that accepted the connection
//   domainStrategy  "AsIs" (default): ip rules see IP destinations only; "IPIfNonMatch": a
//              domain nothing matched is resolved and the rules are tried again; "IPOnDemand":
//              a domain is resolved as soon as an ip rule is reached
//   balancers  `selector` prefixes over the current outbound tags, one picked at random (every
//              strategy counts as "random"); no candidate left, or a balancer the section does
//              not define: the default outbound
// No match sends the connection to the default outbound, the first of the current list.
//
// Without the core's data files, every "geosite:", "ext:" and "geoip:" list other than
// "geoip:private" never matches, and so does a rule with any other condition (`protocol`
// needs sniffing, which the stand-in does not do; `source`, `user`, `attrs`, ...).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/result.h"

namespace quorvane::standin::xray {

using Json = nlohmann::ordered_json;

// Where a connection asks to go, as its inbound received it.
struct Destination {
  std::string host;  // a domain or an IP literal (IPv6 without brackets)
  int port = 0;
  std::string inbound_tag;
};

// The IP literals a domain resolves to; empty when it does not resolve.
using Resolver = std::function<std::vector<std::string>(const std::string& domain)>;
// One index below `count`: the balancer's pick among its candidates.
using Chooser = std::function<std::size_t(std::size_t count)>;

// An address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form; a network as a base address and
// the length of its prefix in that form.
using Address = std::array<std::uint8_t, 16>;
struct Network {
  Address base;
  int bits;
};

class Router {
 public:
  // Reads a `routing` section (null or absent: no rules). Fails, as the core refuses to start,
  // on a rule without a target or without conditions, a malformed address, port or pattern.
  static Result<Router> from_config(const Json& routing);

  // The tag of the outbound that carries the connection, chosen among the current outbound
  // tags `outbounds` (in order); nullopt when the connection goes nowhere: the rule's outbound
  // is not there (removed), or there is no outbound at all.
  std::optional<std::string> route(const Destination& to, const std::vector<std::string>& outbounds,
                                   const Resolver& resolve, const Chooser& choose) const;

 private:
  struct DomainPattern {
    enum class Kind { kFull, kSubdomain, kSubstring, kRegexp } kind;
    std::string text;
    std::regex pattern;
  };
  struct PortRange {
    int from, to;
  };
  struct Rule {
    // An entry that never matches is left out of its list: an empty list never matches.
    std::optional<std::vector<DomainPattern>> domains;
    std::optional<std::vector<Network>> ips;
    std::optional<std::vector<PortRange>> ports;
    std::optional<bool> tcp;
    std::optional<std::vector<std::string>> inbound_tags;
    bool unsupported = false;  // names a condition the stand-in cannot evaluate
    std::string outbound_tag;
    std::string balancer_tag;
  };
  enum class Strategy { kAsIs, kIpIfNonMatch, kIpOnDemand };

  static Result<Rule> read_rule(const Json& rule);
  std::optional<std::string> target(const Rule& rule, const std::vector<std::string>& outbounds,
                                    const Chooser& choose) const;

  std::vector<Rule> rules_;
  std::vector<std::pair<std::string, std::vector<std::string>>> balancers_;  // tag, selector
  Strategy strategy_ = Strategy::kAsIs;
};

}  // namespace quorvane::standin::xray
