/*
 * Builds SOAP requests by joining strings and reads answers by searching for literal tags, with no
 * XML parser on either side. A caller makes a body with one of the body functions, wraps it with
 * soapEnvelope and sends it with the header from soapActionHeader. The action and service type
 * given to those two must be the same, since both name the call.
 */
#include "personal_server/upnp/SoapText.h"

#include "personal_server/upnp/DeviceDescription.h"
#include "personal_server/upnp/SsdpSearch.h"

namespace kova::upnp {

// The three arguments are inserted as they are, so the body must already be well-formed XML with
// its values escaped.
std::string soapEnvelope(std::string_view action, std::string_view serviceType,
                         std::string_view body) {
    std::string text =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
    text.append(action).append(" xmlns:u=\"").append(serviceType).append("\">");
    text.append(body);
    text.append("</u:").append(action).append("></s:Body></s:Envelope>");
    return text;
}

std::string soapActionHeader(std::string_view serviceType, std::string_view action) {
    std::string value = "\"";
    value.append(serviceType).append("#").append(action).append("\"");
    return value;
}

std::string xmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            // Each input character is looked at once and the output is never rescanned, so the
            // ampersand of an added entity is not escaped again. Input that already holds "&lt;"
            // becomes "&amp;lt;".
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string addPortMappingBody(int externalPort, int internalPort, std::string_view internalClient,
                               std::string_view description) {
    std::string body = "<NewRemoteHost></NewRemoteHost><NewExternalPort>";
    body += std::to_string(externalPort);
    body += "</NewExternalPort><NewProtocol>UDP</NewProtocol><NewInternalPort>";
    body += std::to_string(internalPort);
    body += "</NewInternalPort><NewInternalClient>";
    body.append(internalClient);
    body += "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>";
    body += xmlEscape(description);
    // A lease duration of 0 asks for a mapping that does not expire, so it stays until it is
    // deleted or the router drops it.
    body += "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>";
    return body;
}

// Remote host, external port and protocol together identify an entry, so these three must match
// what addPortMappingBody sends or the lookup will miss the mapping.
std::string portMappingKeyBody(int externalPort) {
    return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(externalPort) +
           "</NewExternalPort><NewProtocol>UDP</NewProtocol>";
}

std::optional<std::string> valueIn(std::string_view name, std::string_view data) {
    if (!isValidUtf8(data)) return std::nullopt;
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    const auto at = data.find(open);
    if (at == std::string_view::npos) return std::nullopt;
    const auto start = at + open.size();
    // The search starts after the opening tag, so a stray closing tag earlier in the data can't
    // produce a negative length.
    const auto end = data.find(close, start);
    if (end == std::string_view::npos) return std::nullopt;
    const auto value = trimWhitespace(data.substr(start, end - start));
    if (value.empty()) return std::nullopt;
    // Entities are not decoded: a value written as "a&amp;b" is returned in just that form.
    return std::string(value);
}

}  // namespace kova::upnp
