// The mapper's readers and texts: SSDP answers, device descriptions, SOAP values and
// the router URL rules.
#include <gtest/gtest.h>

#include "personal_server/upnp/DeviceDescription.h"
#include "personal_server/upnp/RouterAddress.h"
#include "personal_server/upnp/SoapText.h"
#include "personal_server/upnp/SsdpSearch.h"

namespace kova::upnp {
namespace {

// The field name counts in any case but only at the start of a line. In the "CR LF only" row the
// lone \n ends nothing, so the whole text is one line that starts with "X:" and holds no location.
// A value that is blank after trimming gives no entry, and neither does one with a byte such as
// \xff that cannot occur in UTF-8.
TEST(SsdpAnswerTest, ReadsLocationLines) {
    struct Row {
        const char* name;
        std::string answer;
        std::vector<std::string> locations;
    } rows[] = {
        {"upper case", "HTTP/1.1 200 OK\r\nLOCATION: http://a/d.xml\r\n\r\n", {"http://a/d.xml"}},
        {"mixed case, tabs and spaces",
         "HTTP/1.1 200 OK\r\nLoCaTiOn:\t  http://a/d.xml \t\r\n",
         {"http://a/d.xml"}},
        {"no space after the colon", "location:http://a/d.xml", {"http://a/d.xml"}},
        {"empty value", "HTTP/1.1 200 OK\r\nLOCATION: \t \r\n", {}},
        {"two lines",
         "LOCATION: http://a\r\nX: y\r\nLOCATION: http://b\r\n",
         {"http://a", "http://b"}},
        {"lines end at CR LF only", "X: y\nLOCATION: http://a\r\n", {}},
        {"field later in the line", "X-LOCATION: http://a\r\n", {}},
        {"invalid UTF-8", "LOCATION: http://a/\xff\r\n", {}},
        {"valid UTF-8", "LOCATION: http://a/\xc3\xa9\r\n", {"http://a/\xc3\xa9"}},
    };
    // The trace puts the row's name into a failure message, and the loop goes on to the other
    // rows.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(locationsInAnswer(row.answer), row.locations);
    }
}

// The reader works on text and not on parsed XML, so the order of the tags decides. In the PPP row
// the IP service comes last with no control URL after it; the URL before it belongs to the PPP
// service, so that one is the answer. A closing control tag ahead of the opening one gives no
// service.
TEST(DeviceDescriptionTest, FindsTheWanServiceByStringSearch) {
    struct Row {
        const char* name;
        std::string text;
        // Service type and control path, both as they should read after trimming, or nothing where
        // no usable service is in the text.
        std::optional<std::pair<std::string, std::string>> found;
    } rows[] = {
        {"plain",
         "<service><serviceType>urn:x:service:WANIPConnection:1</serviceType>"
         "<controlURL>/ctl</controlURL></service>",
         {{"urn:x:service:WANIPConnection:1", "/ctl"}}},
        {"trimmed",
         "<serviceType>\r\n urn:x:service:WANIPConnection:2\t</serviceType>\n"
         "<controlURL>\n /ctl \n</controlURL>",
         {{"urn:x:service:WANIPConnection:2", "/ctl"}}},
        {"PPP when IP has no control URL after it",
         "<serviceType>urn:x:service:WANPPPConnection:1</serviceType><controlURL>/ppp</controlURL>"
         "<serviceType>urn:x:service:WANIPConnection:1</serviceType>",
         {{"urn:x:service:WANPPPConnection:1", "/ppp"}}},
        {"no service type before the name",
         "WANIPConnection</serviceType><controlURL>/c</controlURL>", std::nullopt},
        {"closing control tag first",
         "<serviceType>WANIPConnection</serviceType></controlURL><controlURL>", std::nullopt},
        {"neither service", "<serviceType>urn:x:service:Layer3Forwarding:1</serviceType>",
         std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto service = findWanService(row.text);
        // Makes both sides agree first, so row.found holds a value whenever `service` does. A
        // mismatch ends the test at this row.
        ASSERT_EQ(service.has_value(), row.found.has_value());
        if (service) {
            EXPECT_EQ(service->serviceType, row.found->first);
            EXPECT_EQ(service->controlPath, row.found->second);
        }
    }
}

// The tag is matched as the exact text "<NewX>", so a namespace prefix or an attribute means no
// value. The closing tag counts only after the opening one, and the first pair wins. A value of
// nothing but white space is no value, not an empty string.
TEST(SoapTextTest, ValueInIsLiteral) {
    struct Row {
        const char* name;
        std::string data;
        std::optional<std::string> value;
    } rows[] = {
        {"plain", "<a><NewX>1.2.3.4</NewX></a>", "1.2.3.4"},
        {"trimmed", "<NewX>\r\n\t 1.2.3.4 \n</NewX>", "1.2.3.4"},
        {"first of two", "<NewX>a</NewX><NewX>b</NewX>", "a"},
        {"namespace prefix", "<m:NewX>a</m:NewX>", std::nullopt},
        {"attributes", "<NewX type=\"s\">a</NewX>", std::nullopt},
        {"no closing tag", "<NewX>a", std::nullopt},
        {"empty", "<NewX> \r\n</NewX>", std::nullopt},
        {"closing tag before opening", "</NewX><NewX>", std::nullopt},
        {"invalid UTF-8", "<NewX>\xc3</NewX>", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The name is given without brackets; valueIn adds them itself.
        EXPECT_EQ(valueIn("NewX", row.data), row.value);
    }
}

TEST(SoapTextTest, LookupBodyAndEnvelope) {
    // The remote host is written although it is empty, the port goes in as decimal text, and the
    // protocol is always UDP.
    EXPECT_EQ(portMappingKeyBody(41990),
              "<NewRemoteHost></NewRemoteHost><NewExternalPort>41990</NewExternalPort>"
              "<NewProtocol>UDP</NewProtocol>");
    // Compared as one text, so a change in spacing or in the order of the attributes fails as
    // well. Empty arguments leave the action element in place with nothing in it.
    EXPECT_EQ(soapEnvelope("GetExternalIPAddress", "urn:t", ""),
              "<?xml version=\"1.0\"?><s:Envelope "
              "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
              "<u:GetExternalIPAddress xmlns:u=\"urn:t\"></u:GetExternalIPAddress></s:Body>"
              "</s:Envelope>");
    // The quotes are part of the header's value. VirtualLan relies on this form: it takes the
    // action from after the '#' and drops the last character.
    EXPECT_EQ(soapActionHeader("urn:t", "DeletePortMapping"), "\"urn:t#DeletePortMapping\"");
}

TEST(RouterAddressTest, AcceptsOnlyPlainHttpToAPrivateLiteral) {
    struct Row {
        const char* url;
        // The address the search answer came from. With none given the comparison is left out;
        // with one, a private address that differs from it is refused as NotSender.
        std::optional<const char*> sender;
        UrlVerdict verdict;
    } rows[] = {
        {"http://192.168.1.1:5000/rootDesc.xml", "192.168.1.1", UrlVerdict::Accepted},
        {"HTTP://10.0.0.1/d", std::nullopt, UrlVerdict::Accepted},
        {"http://172.16.0.1:1/", std::nullopt, UrlVerdict::Accepted},
        {"http://172.31.255.254:65535", std::nullopt, UrlVerdict::Accepted},
        {"http://172.32.0.1/", std::nullopt, UrlVerdict::NotPrivate},
        {"http://192.169.0.1/", std::nullopt, UrlVerdict::NotPrivate},
        {"http://100.64.0.1/", std::nullopt, UrlVerdict::NotPrivate},
        {"http://192.168.1.1/d", "192.168.1.2", UrlVerdict::NotSender},
        {"https://192.168.1.1/d", std::nullopt, UrlVerdict::NotHttp},
        {"ftp://192.168.1.1/d", std::nullopt, UrlVerdict::NotHttp},
        {"192.168.1.1/d", std::nullopt, UrlVerdict::NotHttp},
        {"http://router/d", std::nullopt, UrlVerdict::NotIPv4Literal},
        {"http://192.168.001.1/d", std::nullopt, UrlVerdict::NotIPv4Literal},
        {"http://[fe80::1]/d", std::nullopt, UrlVerdict::NotIPv4Literal},
        {"http://u:p@192.168.1.1/d", std::nullopt, UrlVerdict::NotIPv4Literal},
        {"http://192.168.1.1:/d", std::nullopt, UrlVerdict::BadPort},
        {"http://192.168.1.1:0/d", std::nullopt, UrlVerdict::BadPort},
        {"http://192.168.1.1:65536/d", std::nullopt, UrlVerdict::BadPort},
        {"http://192.168.1.1:80x/d", std::nullopt, UrlVerdict::BadPort},
        {"http://192.168.1.1/a b", std::nullopt, UrlVerdict::Malformed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        // Wraps the text only if the row has one, so a row without a sender passes on nothing and
        // not an empty address.
        const auto sender =
            row.sender ? std::optional<std::string_view>(*row.sender) : std::nullopt;
        EXPECT_EQ(checkLocation(row.url, sender), row.verdict)
            << describe(checkLocation(row.url, sender));
    }
    // Leading zeros in the port are accepted and taken off, "05000" becoming "5000", while in the
    // address they make the URL unusable.
    const auto parts = parseRouterUrl("http://192.168.1.1:05000/x");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->port, "5000");
}

}  // namespace
}  // namespace kova::upnp
