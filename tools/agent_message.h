/*
 * The provider's messages as the agent simulator prints them for people. Decoding them is the
 * agent library's (provider_message.h).
 */
#ifndef CPCI_TOOLS_AGENT_MESSAGE_H_
#define CPCI_TOOLS_AGENT_MESSAGE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "provider_message.h"

namespace cpci_agent {

// The filter item of a provider's data request as people read it: "NAME OP VALUE LOGICAL",
// with "=" when the item has a value but no operator.
std::string formatFilterItem(const FilterItem& item);

// Human-readable form, ending with a newline. Table cells longer than `maxWidth` characters
// (0: no limit) are cut and end in "...". `columnNames` head the columns of a table (see
// formatTable). An error code (of an error response or error event) that is one of the cp_*
// failure codes gets that code's text in brackets, for a provider that passes a failed
// library call's result on as its answer.
std::string formatMessage(const ProviderMessage& message, std::size_t maxWidth,
                          const std::vector<std::string>& columnNames = {});

// Rows as a table: a header row, then one line per row, columns aligned and the row number in
// front. The header holds `columnNames` in order and the column number for each column beyond
// them; a name without a value in any row still gets its header cell. Control characters in
// values are shown as \n, \t, \r or \xHH; an absent value as an empty cell.
std::string formatTable(const std::vector<Row>& rows, std::size_t maxWidth,
                        const std::vector<std::string>& columnNames = {});

}  // namespace cpci_agent

#endif  // CPCI_TOOLS_AGENT_MESSAGE_H_
