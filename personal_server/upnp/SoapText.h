// The SOAP texts the mapper sends to a router's WAN connection service, and the
// reading of one value from an answer. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kova::upnp {

inline constexpr const char* kDefaultMappingDescription = "KOVA";

[[nodiscard]] std::string soapEnvelope(std::string_view action, std::string_view serviceType,
                                       std::string_view body);
// The SOAPAction header value, double quotes included.
[[nodiscard]] std::string soapActionHeader(std::string_view serviceType, std::string_view action);

// `description` goes in XML-escaped: the texts callers pass have nothing to escape,
// and anything else must not add elements to the request.
[[nodiscard]] std::string addPortMappingBody(int externalPort, int internalPort,
                                             std::string_view internalClient,
                                             std::string_view description);
// The body of GetSpecificPortMappingEntry and of DeletePortMapping.
[[nodiscard]] std::string portMappingKeyBody(int externalPort);

// &, <, >, " and ' as entities.
[[nodiscard]] std::string xmlEscape(std::string_view text);

// The trimmed text between the first "<name>" and the first "</name>" after it; none
// when either tag is missing, the text is empty or the data is not UTF-8. Literal:
// a namespace prefix on the element does not match.
[[nodiscard]] std::optional<std::string> valueIn(std::string_view name, std::string_view data);

}  // namespace kova::upnp
