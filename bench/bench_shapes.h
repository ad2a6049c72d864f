// The inputs shared by the benchmark pairs and the instruction-count driver: the agent messages
// that the parse pairs read, and the values of the dense escaping set.
#ifndef CPCI_BENCH_SHAPES_H_
#define CPCI_BENCH_SHAPES_H_

#include <string>
#include <vector>

namespace cpci_bench {

// The 12 values of a typical Epoch_All row, shared by the escaping and round-trip pairs; one
// of them holds one character to escape.
inline const char* const kTypicalEpochAllRow[12] = {"7f1c0e2a9b3d4c5e8f6a7b8c9d0e1f2a",
                                                    "3c4d5e6f708192a3b4c5d6e7f8091a2b",
                                                    "000000001041",
                                                    "000000001040",
                                                    "CLSD",
                                                    "412",
                                                    "0",
                                                    "2026-12-14T06:00:00Z",
                                                    "2026-12-15T06:00:00Z",
                                                    "talven",
                                                    "nightly east & west 1041",
                                                    "1"};

inline const char kShapeFamily[] = "7f1c0e2a9b3d4c5e8f6a7b8c9d0e1f2a";
inline const char kShapeRepository[] = "3c4d5e6f708192a3b4c5d6e7f8091a2b";

inline std::string dataRequest() {
    return "<dataRequest id=\"17\" requestStartedID=\"4\"><attrGroup name=\"Epoch_All\"/>"
           "</dataRequest>";
}

inline std::string startedNotice() {
    return std::string("<startRequestInfo requestStartedID=\"4\" ag=\"Epoch\">") +
           "<requestInfo name=\"FAMUUID\" value=\"" + kShapeFamily + "\"/>" +
           "<requestInfo name=\"REPUUID\" value=\"" + kShapeRepository + "\"/>" +
           "<requestInfo name=\"CONCAT\" value=\"pkt-0001,pkt-0107,pkt-0999\"/>" +
           "</startRequestInfo>";
}

// 1000 rows of the 12 Epoch_All columns, one value in each row holding an escaped character.
inline std::string dataResponse() {
    std::string m = "<dataResponse id=\"268435456\"><attrGroup name=\"Epoch_All\">";
    for (int row = 0; row < 1000; ++row) {
        std::string epoch = std::to_string(100000 + row);
        const std::string values[12] = {kShapeFamily,
                                        kShapeRepository,
                                        "000000" + epoch,
                                        "000000" + std::to_string(99999 + row),
                                        "OPEN",
                                        std::to_string(row % 500),
                                        "0",
                                        "2026-12-15T06:00:00Z",
                                        "",
                                        "talven",
                                        "nightly east &amp; west " + epoch,
                                        "1"};
        m += "<in><al>";
        for (const std::string& v : values) m += "<a v=\"" + v + "\"/>";
        m += "</al></in>";
    }
    return m + "</attrGroup></dataResponse>";
}

struct Shape {
    const char* name;
    std::string text;
};

inline const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {{"dataRequest", dataRequest()},
                                           {"startedNotice3", startedNotice()},
                                           {"dataResponse1000x12", dataResponse()}};
    return all;
}

// Values where about every third character must be escaped.
inline std::vector<std::string> denseValues() {
    return {"<a href=\"x\">Tom & Jerry's</a>", "if (a < b && c > d) say \"it's 'odd'\"\n",
            "&&&<<<>>>\"\"\"\'\'\'\n\n\n", "x<y>z&w\"v'u\nt"};
}

}  // namespace cpci_bench

#endif  // CPCI_BENCH_SHAPES_H_
