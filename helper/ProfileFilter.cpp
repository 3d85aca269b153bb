/*
 * Turns an untrusted profile text into a list of directives that passed the option table, or into
 * an error for the user. filterProfile parses the text, looks up each option and hands the allowed
 * ones to checkArguments, which for a connection block goes through checkConnectionBlock and back
 * into itself for the lines inside. All of them add to the same FilteredProfile: ignored names,
 * the credentials flag and options lifted out of blocks. Once every directive has been checked,
 * the lifted ones are merged in ahead of the blocks, and name servers and domains are collected
 * from the final order. renderDirectives writes directives back as text, for whole lists and for
 * block bodies alike.
 */
#include "helper/ProfileFilter.h"

#include <arpa/inet.h>
#include <algorithm>
#include <array>

#include "core/AddressText.h"
#include "core/OpenVpnOptionTable.h"

namespace kova::helper {
namespace {

// Code 2 marks a profile that was refused; renderDirectives uses code 3 in the same domain for an
// option that is too long.
Error refusal(std::string text) {
    return Error{std::string(kProfileErrorDomain), 2, std::move(text)};
}

Error badValue(const ConfigDirective& d, std::string_view why) {
    return refusal("The VPN profile's option \"" + d.name + "\" (line " + std::to_string(d.line) +
                   ") is not accepted: " + std::string(why) + ".");
}

bool hasControlCharacter(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        // Where char is signed, the bytes of a UTF-8 letter are negative and would count as below
        // 0x20; as unsigned they are 0x80 or more and pass.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

bool isDigits(std::string_view s) {
    // Signs, spaces and the empty string fail, and the cap of ten characters bounds what a later
    // conversion has to deal with.
    return !s.empty() && s.size() <= 10 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isPort(std::string_view s) {
    // Checked first because stol throws on text without a number. "0" and "65536" then fail the
    // range, while "00443" passes as 443.
    if (!isDigits(s)) return false;
    const long v = std::stol(std::string(s));
    return v >= 1 && v <= 65535;
}

// Host names and address literals: letters, digits, '.', '-', ':' and '_',
// never starting with '-' (it would read as an option).
bool isHostName(std::string_view s) {
    // 253 is the longest a DNS name can be in text form. The character set below has no '/', so a
    // path cannot pass as a host.
    if (s.empty() || s.size() > 253 || s.front() == '-') return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == ':' || c == '_';
    });
}

bool isIpv4(std::string_view s) {
    return parseIpv4(s).has_value();
}

bool isIpv6(std::string_view s) {
    return parseIpv6(s).has_value();
}

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> values) {
    return std::find(values.begin(), values.end(), s) != values.end();
}

bool isClientProto(std::string_view s) {
    // The match is exact and case-sensitive. Server forms such as "tcp-server" are left out, so
    // they are refused.
    return isOneOf(s, {"udp", "udp4", "udp6", "tcp", "tcp4", "tcp6", "tcp-client", "tcp4-client",
                       "tcp6-client"});
}

// Drop leaves the directive out of the result without refusing the profile; a refusal travels as
// the Result's error instead.
enum class Verdict { Keep, Drop };

// Declared ahead because checkConnectionBlock and checkArguments call each other.
Result<Verdict> checkArguments(const OptionRule& rule, ConfigDirective& d, FilteredProfile& out,
                               int depth);

// What OpenVPN accepts inside a <connection> block (the TLS wrapping keys
// included, so each block keeps its own); other options it refuses there, so
// they are lifted out to the whole profile (the application writes
// "resolv-retry" into each block).
bool belongsInConnectionBlock(std::string_view name) {
    return isOneOf(name, {"bind",
                          "connect-retry",
                          "connect-retry-max",
                          "connect-timeout",
                          "explicit-exit-notify",
                          "float",
                          "fragment",
                          "http-proxy",
                          "http-proxy-option",
                          "http-proxy-user-pass",
                          "key-direction",
                          "link-mtu",
                          "local",
                          "lport",
                          "mssfix",
                          "mtu-disc",
                          "nobind",
                          "port",
                          "proto",
                          "remote",
                          "rport",
                          "server-poll-timeout",
                          "socks-proxy",
                          "tls-auth",
                          "tls-crypt",
                          "tls-crypt-v2",
                          "tun-mtu",
                          "tun-mtu-extra"});
}

Result<Verdict> checkConnectionBlock(ConfigDirective& d, FilteredProfile& out, int depth) {
    // Top-level directives come with depth 0 and the lines of a block with depth 1, so a block
    // inside a block stops here and the recursion never goes deeper.
    if (!d.inlineBody || !d.args.empty() || depth > 0) {
        return badValue(d, "a connection block must be inline and cannot be nested");
    }
    auto inner = parseOpenVpnConfig(*d.inlineBody);
    if (!inner) return badValue(d, inner.error().message);
    std::vector<ConfigDirective> kept;
    for (auto& child : inner.value()) {
        child.line += d.line;
        const OptionRule* rule = findOptionRule(child.name);
        if (!rule)
            return refusal("The VPN profile uses the option \"" + child.name +
                           "\", which the VPN service does not support.");
        if (rule->kind == OptionClass::Refused) {
            return refusal("The VPN profile uses the option \"" + child.name +
                           "\", which is not allowed: " + std::string(rule->reason) + ".");
        }
        if (rule->kind == OptionClass::Ignored) {
            out.ignored.push_back(child.name);
            continue;
        }
        // Lines in a block obey the same argument rules as those outside, and may set the same
        // fields in `out`, such as asksForCredentials.
        auto verdict = checkArguments(*rule, child, out, depth + 1);
        if (!verdict) return verdict.error();
        if (verdict.value() != Verdict::Keep) continue;
        if (belongsInConnectionBlock(child.name)) {
            kept.push_back(std::move(child));
        } else {
            // Lifted options wait in out.lifted, since only filterProfile sees all the blocks and
            // can merge what they repeat.
            out.lifted.push_back(std::move(child));
        }
    }
    // The body is written anew from the directives that were kept, so ignored, dropped and lifted
    // lines vanish from the block and the original text is not passed on.
    auto body = renderDirectives(kept);
    if (!body) return badValue(d, body.error().message);
    d.inlineBody = std::move(body.value());
    return Verdict::Keep;
}

Result<Verdict> checkArguments(const OptionRule& rule, ConfigDirective& d, FilteredProfile& out,
                               int depth) {
    // Applies to every rule, before any of them looks at a value: a line break within an argument
    // could otherwise begin a new line in the rendered configuration.
    for (const auto& a : d.args) {
        if (hasControlCharacter(a)) return badValue(d, "it contains a control character");
    }
    const auto& args = d.args;
    const std::size_t n = args.size();
    // Only these three rules deal with an inline body themselves. For the others it is refused
    // here, so the cases below need to look at the arguments alone.
    if (rule.args != ArgRule::InlineOnly && rule.args != ArgRule::InlineOrNone &&
        rule.args != ArgRule::Connection && d.inlineBody) {
        return badValue(d, "it cannot be given as an inline block");
    }
    switch (rule.args) {
        case ArgRule::Text:
            return Verdict::Keep;
        case ArgRule::InlineOnly:
            if (!d.inlineBody || n != 0) {
                return badValue(d, "key material must be inline; it cannot be read from a file");
            }
            return Verdict::Keep;
        case ArgRule::InlineOrNone:
            if (n != 0) return badValue(d, "it cannot name a file");
            // Without a file or an inline block, OpenVPN has to ask for the user name and
            // password, and the caller learns of it through this flag. An inline block already
            // holds them.
            if (d.name == "auth-user-pass" && !d.inlineBody) out.asksForCredentials = true;
            return Verdict::Keep;
        case ArgRule::Remote:
            // The count is tested first, so args[0] exists when it is read. "host 1194 udp"
            // passes; "host udp" fails because the second place must be a port.
            if (n < 1 || n > 3 || !isHostName(args[0]) || (n >= 2 && !isPort(args[1])) ||
                (n == 3 && !isClientProto(args[2]))) {
                return badValue(d, "it needs a host, then optionally a port and a protocol");
            }
            return Verdict::Keep;
        case ArgRule::Proto:
            if (n != 1 || !isClientProto(args[0])) return badValue(d, "unknown client protocol");
            return Verdict::Keep;
        case ArgRule::Dev: {
            if (n != 1) return badValue(d, "it needs one device");
            const std::string_view dev = args[0];
            // The prefix test comes first and guarantees three characters, which begin() + 3
            // relies on. "tun" and "tun0" pass; "tap0" and "tunnel" are refused.
            if (dev.substr(0, 3) != "tun" || !std::all_of(dev.begin() + 3, dev.end(), [](char c) {
                    return c >= '0' && c <= '9';
                })) {
                return badValue(d, "only tun devices are supported");
            }
            return Verdict::Drop;  // the service names its own device
        }
        case ArgRule::DevType:
            if (n != 1 || args[0] != "tun") return badValue(d, "only tun devices are supported");
            return Verdict::Drop;
        case ArgRule::Route: {
            // Each (n < k || ...) term lets a missing optional argument pass and checks it only
            // when present. The network may be a name, as isHostName also admits keywords with an
            // underscore such as "vpn_gateway".
            const bool ok =
                n >= 1 && n <= 4 && isHostName(args[0]) &&
                (n < 2 || isIpv4(args[1]) || args[1] == "default") &&
                (n < 3 || isIpv4(args[2]) ||
                 isOneOf(args[2], {"vpn_gateway", "net_gateway", "remote_host", "default"})) &&
                (n < 4 || isDigits(args[3]) || args[3] == "default");
            if (!ok)
                return badValue(
                    d, "it needs a network, then optionally a mask, a gateway and a metric");
            return Verdict::Keep;
        }
        case ArgRule::RouteIpv6: {
            // With no arguments this is npos, and the n >= 1 test below then fails before args[0]
            // is read. For "2001:db8::/32" the slash is at 10, giving "2001:db8::" and "32"; a
            // slash with nothing after it fails isDigits.
            auto slash = n >= 1 ? args[0].find('/') : std::string::npos;
            const bool netOk =
                n >= 1 && (slash == std::string::npos
                               ? isIpv6(args[0])
                               : isIpv6(std::string_view(args[0]).substr(0, slash)) &&
                                     isDigits(std::string_view(args[0]).substr(slash + 1)));
            const bool ok =
                netOk && n <= 3 &&
                (n < 2 || isIpv6(args[1]) || isOneOf(args[1], {"default", "net_gateway"})) &&
                (n < 3 || isDigits(args[2]) || args[2] == "default");
            if (!ok)
                return badValue(d,
                                "it needs an IPv6 network, then optionally a gateway and a metric");
            return Verdict::Keep;
        }
        case ArgRule::DhcpOption: {
            if (n < 1) return badValue(d, "it needs a kind");
            const std::string& kind = args[0];
            if (kind == "DNS" || kind == "DNS6") {
                if (n != 2 || !isBareAddress(args[1]) || (kind == "DNS" && !isIpv4(args[1]))) {
                    return badValue(d, "a name server must be a bare IP address");
                }
            } else if (kind == "DOMAIN" || kind == "DOMAIN-SEARCH" ||
                       kind == "ADAPTER_DOMAIN_SUFFIX") {
                // isHostName admits ':' for IPv6 literals, which a domain can never contain, so it
                // is excluded separately.
                if (n != 2 || !isHostName(args[1]) || args[1].find(':') != std::string::npos) {
                    return badValue(d, "a domain must be a plain name");
                }
            }
            return Verdict::Keep;
        }
        case ArgRule::Setenv: {
            if (n < 1 || n > 2) return badValue(d, "it needs a name and a value");
            const std::string& name = args[0];
            // The name needs something after the prefix: "UV_ID" counts as metadata, while "UV_"
            // alone and "UV_id" do not.
            const bool metadata =
                name == "PUSH_PEER_INFO" || (name.size() > 3 && name.compare(0, 3, "UV_") == 0 &&
                                             std::all_of(name.begin(), name.end(), [](char c) {
                                                 return (c >= 'A' && c <= 'Z') ||
                                                        (c >= '0' && c <= '9') || c == '_';
                                             }));
            if (!metadata) {
                // Other variables are dropped rather than refused, and noted with their name, as
                // in "setenv FOO", so that the list tells them apart.
                out.ignored.push_back(d.name + " " + name);
                return Verdict::Drop;
            }
            return Verdict::Keep;
        }
        case ArgRule::Connection:
            return checkConnectionBlock(d, out, depth);
        case ArgRule::ProxyHostPort:
            // Exactly two arguments: OpenVPN's proxy options take a further one that can name a
            // file with credentials or ask for them.
            if (n != 2 || !isHostName(args[0]) || !isPort(args[1])) {
                return badValue(d, "only a host and a port are accepted (no file, no prompt)");
            }
            return Verdict::Keep;
        case ArgRule::ModeP2p:
            if (n != 1 || args[0] != "p2p") return badValue(d, "only client mode is supported");
            return Verdict::Keep;
        case ArgRule::PullFilter:
            if (n != 2 || !isOneOf(args[0], {"accept", "ignore", "reject"})) {
                return badValue(d, "it needs accept, ignore or reject and a text");
            }
            return Verdict::Keep;
        case ArgRule::Numbers:
            // all_of is true for an empty range, so the case without arguments needs its own test.
            if (n == 0 || !std::all_of(args.begin(), args.end(),
                                       [](const std::string& a) { return isDigits(a); })) {
                return badValue(d, "it takes numbers only");
            }
            return Verdict::Keep;
    }
    // Every enumerator returns above. With no default label, the compiler can warn when a new
    // ArgRule has no case.
    return badValue(d, "unknown rule");
}

}  // namespace

bool isBareAddress(std::string_view text) {
    return isIpv4(text) || isIpv6(text);
}

Result<FilteredProfile> filterProfile(std::string_view text) {
    auto parsed = parseOpenVpnConfig(text);
    if (!parsed) {
        return refusal("The VPN profile cannot be read: " + parsed.error().message + ".");
    }
    FilteredProfile out;
    for (auto& d : parsed.value()) {
        // Tested before the table lookup so that the user gets advice that helps, not the general
        // message for an option.
        if (d.name == "obfuscate") {
            return refusal(
                "This server needs the scrambled transport (\"obfuscate\"), which the "
                "system's OpenVPN does not support. Choose another server.");
        }
        const OptionRule* rule = findOptionRule(d.name);
        if (!rule) {
            return refusal("The VPN profile uses the option \"" + d.name +
                           "\", which the VPN service does not support.");
        }
        if (rule->kind == OptionClass::Refused) {
            return refusal("The VPN profile uses the option \"" + d.name +
                           "\", which is not allowed: " + std::string(rule->reason) + ".");
        }
        if (rule->kind == OptionClass::Ignored) {
            out.ignored.push_back(d.name);
            continue;
        }
        auto verdict = checkArguments(*rule, d, out, 0);
        if (!verdict) return verdict.error();
        // Dropped directives disappear here without an entry in `ignored`, unless checkArguments
        // has added one itself.
        if (verdict.value() == Verdict::Keep) out.directives.push_back(std::move(d));
    }
    // Connection blocks go last: OpenVPN applies connection-level options that
    // follow the blocks (key material, "resolv-retry") to none of them.
    std::stable_partition(out.directives.begin(), out.directives.end(),
                          [](const ConfigDirective& d) { return d.name != "connection"; });
    // This is end() when there are no blocks; nothing has been lifted then, and the insertion
    // below adds nothing.
    auto firstBlock = std::find_if(out.directives.begin(), out.directives.end(),
                                   [](const ConfigDirective& d) { return d.name == "connection"; });
    std::vector<ConfigDirective> once;
    for (auto& d : out.lifted) {
        const bool seen = std::any_of(once.begin(), once.end(), [&](const ConfigDirective& o) {
            // A repeat must match in name, arguments and inline body. Two blocks that each bring
            // "resolv-retry 60" leave a single line.
            return o.name == d.name && o.args == d.args && o.inlineBody == d.inlineBody;
        });
        if (seen) continue;
        // One profile-wide value: blocks that each bring their own would all get the last.
        const bool differs =
            d.inlineBody && std::any_of(once.begin(), once.end(), [&](const ConfigDirective& o) {
                return o.name == d.name && o.inlineBody;
            });
        if (differs) {
            return refusal("The VPN profile's connection blocks carry different \"" + d.name +
                           "\" blocks (line " + std::to_string(d.line) +
                           "); OpenVPN takes one for all connections.");
        }
        once.push_back(std::move(d));
    }
    // firstBlock is still valid because the vector has not changed since the search; the insertion
    // may invalidate it, so it must not be used afterwards. The lifted options land after the
    // other top-level ones and before the first block.
    out.directives.insert(firstBlock, std::make_move_iterator(once.begin()),
                          std::make_move_iterator(once.end()));
    out.lifted.clear();
    // Name servers and domains in the order OpenVPN reads them from the rendered text:
    // lifting moves and merges options out of connection blocks.
    for (const auto& d : out.directives) {
        // checkArguments has already required exactly one value for the kinds collected below, so
        // the size test loses none of them and protects args[1] for other kinds.
        if (d.name != "dhcp-option" || d.args.size() != 2) continue;
        if (d.args[0] == "DNS" || d.args[0] == "DNS6") out.dnsServers.push_back(d.args[1]);
        if (isOneOf(d.args[0], {"DOMAIN", "DOMAIN-SEARCH", "ADAPTER_DOMAIN_SUFFIX"})) {
            out.dnsDomains.push_back(d.args[1]);
        }
    }
    return out;
}

Result<std::string> renderDirectives(const std::vector<ConfigDirective>& directives) {
    std::string text;
    for (const auto& d : directives) {
        std::string line;
        // Arguments are not written for an inline directive. Nothing is lost for filtered ones,
        // because the rules that accept a body require the argument list to be empty.
        if (d.inlineBody) {
            text.append("<").append(d.name).append(">\n");
            // Copied as it is, so it must end with a line break for the closing tag to stand on
            // its own line. Bodies rendered by this function do, or are empty.
            text += *d.inlineBody;
            text.append("</").append(d.name).append(">\n");
            continue;
        }
        line = d.name;
        // Quoting keeps an argument that contains spaces as a single token when OpenVPN reads the
        // line.
        for (const auto& a : d.args) line.append(" ").append(quoteConfigToken(a));
        line += "\n";
        // Measured after quoting and with the line end, since that is the line OpenVPN will read.
        // Inline bodies are not measured here.
        if (line.size() > kMaxConfigLineBytes) {
            return Error{std::string(kProfileErrorDomain), 3,
                         "The option \"" + d.name + "\" is too long."};
        }
        text += line;
    }
    return text;
}

}  // namespace kova::helper
