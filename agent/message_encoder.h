/*
 * message_encoder.h: every message the agent sends a provider, as the bytes that go on the
 * wire, each ended by its line feed. All texts pass through one escaping function,
 * escapeAttribute, the same for ids, group names, filter items, commands and values.
 *
 *   start notice     <startRequestInfo requestStartedID=".." ag=".."><requestInfo name=".."
 *                    value=".." [op=".."] [logOp=".."]/>...</startRequestInfo>
 *   stop notice      <stopRequestInfo requestStartedID=".." ag=".." shuttingDown="true|false"/>
 *   data request     <dataRequest id=".." [requestStartedID=".."] [subnode=".."]><attrGroup
 *                    name=".."/>[<requestInfo .../>...]</dataRequest>
 *   task request     <taskRequest id=".."><task command=".." [user=".."]/></taskRequest>
 *   connection       <connection id=".."/>
 *   shutdown         <shutdown/>
 *   data response    <dataResponse id=".."><attrGroup name="..">rows</attrGroup></dataResponse>,
 *                    the answer to a provider's own data request
 *   error response   <dataResponse id=".."><attrGroup name=".."><error rc=".."/></attrGroup>
 *                    </dataResponse>
 *
 * Every function returns a new string and cannot fail.
 */
#ifndef CPCI_AGENT_MESSAGE_ENCODER_H_
#define CPCI_AGENT_MESSAGE_ENCODER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_message.h"  // FilterItem, Row

namespace cpci_agent {

// `text` escaped for an XML attribute value, byte for byte as the library escapes its values:
// & < > " ' become &amp; &lt; &gt; &quot; &apos;, line feed, tab and carriage return become
// &#10; &#9; &#13;; every other byte is copied, invalid UTF-8 included. A value is a C text,
// as on the library's side: it ends at its first NUL byte, and what follows is not written.
std::string escapeAttribute(std::string_view text);

// A start notice for `group`: the filter items, each with name and value (an absent value is
// written empty), op and logOp when present.
std::string encodeStartNotice(const std::string& requestStartedId, const std::string& group,
                              const std::vector<FilterItem>& items = {});

std::string encodeStopNotice(const std::string& requestStartedId, const std::string& group,
                             bool shuttingDown);

// What a data request carries besides its id and group; the absent parts are not written.
struct DataRequestOptions {
    std::optional<std::string> requestStartedId;
    std::optional<std::string> subnode;
    std::vector<FilterItem> filter;  // as in a start notice
};

std::string encodeDataRequest(const std::string& id, const std::string& group,
                              const DataRequestOptions& options = DataRequestOptions());

// A task request; the user attribute only when `user` is given.
std::string encodeTaskRequest(const std::string& id, const std::string& command,
                              const std::optional<std::string>& user = std::nullopt);

std::string encodeConnection(long id);

std::string encodeShutdown();

// The answer to a provider's data request: the rows (absent values written empty), or none.
std::string encodeDataResponse(const std::string& id, const std::string& group,
                               const std::vector<Row>& rows = {});

std::string encodeErrorResponse(const std::string& id, const std::string& group, long code);

}  // namespace cpci_agent

#endif  // CPCI_AGENT_MESSAGE_ENCODER_H_
