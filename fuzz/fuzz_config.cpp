// Drives the configuration map with arbitrary names: each input is a little program of
// operations (set, get, sections, subnode settings, masking, snapshots, key lists) whose names,
// section ids and values come from the input, and every answer that the contract fixes is
// checked. The local map is emptied after each input, so inputs stay independent.
//
// Input: repeated [operation byte][arguments]; a text argument is a length byte (0-31) and that
// many bytes (a NUL among them ends the text early, as in any C string).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ConfigData.h"
#include "HashMap.h"
#include "cpci.h"

namespace {

// Subnode types come from a small table, so that the names published to the environment
// (which the runtime keeps for the life of the process) stay a bounded set.
const char* const kTypes[] = {"T", "DB", "", "a b", "X_1", "T.T", "_", "PXV_PRODUCT_CODE"};
// For the same reason the product code (part of every published subnode name) takes one of a
// few values, and the masked properties (published too) have names from a table.
const char* const kProductCodes[] = {"", "pc", "P-1"};
const char* const kMaskedNames[] = {"PASSWORD", "", "T_T_IDLABEL_1", "DB_PW", "a b"};

class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::string text() {
        size_t n = byte() % 32;
        std::string t;
        for (size_t i = 0; i < n && at_ < size_; ++i) t += static_cast<char>(data_[at_++]);
        return std::string(t.c_str());  // up to the first NUL
    }
    const char* type() { return kTypes[byte() % (sizeof kTypes / sizeof kTypes[0])]; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

std::string filterModel(const std::string& text) {
    std::string out;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (isalnum(u) && u < 0x80) out += c;
        if (c == '_' || c == '-' || c == '.') out += c;
    }
    return out;
}

bool same(const char* a, const std::string& b) {
    return a != nullptr && b == a;
}

void checkFilter(const std::string& text) {
    char* filtered = validCharFilter(text.c_str());
    if (filtered == nullptr || filterModel(text) != filtered) abort();
    free(filtered);
}

void checkSetGet(const std::string& name, std::string value) {
    if (name == configMap.productCodeVariable) value = kProductCodes[value.size() % 3];
    configMap.setConfigurationProperty(name.c_str(), value.c_str());
    if (!same(configMap.get(name.c_str()), value)) abort();
    char* copy = getConfigurationProperty(name.c_str());
    if (!same(copy, value)) abort();
    free(copy);
    if (!same(cp_GetConfigurationProperty(name.c_str()), value)) abort();
}

void checkSection(const char* type, const std::string& id) {
    int number = configMap.addSection(type, id.c_str());
    if (id.empty()) {
        if (number != 0 && number != -1) abort();
        return;
    }
    std::string key = filterModel(id);
    if (key.empty() != (number == -3)) abort();
    if (number <= 0) return;
    const char* pc = configMap.get(configMap.productCodeVariable);
    if (!same(configMap.getSubnodeKey(pc, type, number), key)) abort();
    if (!same(configMap.getSectionID(type, number), id)) abort();
    if (configMap.getHighestSubnodeIndex(type) != number) abort();
    char* index = configMap.getSubnodeIndex(pc, id.c_str(), type);
    if (index == nullptr || atoi(index) < 1 || atoi(index) > number) abort();
    free(index);
}

void checkSubnodeProperty(const char* type, int n, const std::string& var, const std::string& value,
                          bool mask) {
    configMap.setSubnodeProperty(type, n, var.c_str(), value.c_str(), mask);
    if (n < 1 || value.empty()) return;
    const char* pc = configMap.get(configMap.productCodeVariable);
    std::string index = std::to_string(n);
    if (!same(configMap.getSubnodeConfigurationVariable(pc, type, var.c_str(), index.c_str()),
              value)) {
        abort();
    }
    char* copy = getSubnodeConfigurationVariable(pc, type, var.c_str(), index.c_str());
    if (!same(copy, value)) abort();
    free(copy);
}

void checkSnapshot() {
    HashMap* snapshot = cloneConfigMap();
    if (snapshot == nullptr) abort();
    HashMapIterator it = snapshot->iterator();
    while (it.hasNext()) {
        it.next();
        const char* value = static_cast<const char*>(it.getData());
        if (!same(configMap.get(it.getKey()), value)) abort();
    }
    freeConfigMapClone(snapshot);
}

void checkSubnodeSnapshot(const std::string& key, const char* type, bool others) {
    HashMap* snapshot = cloneConfigMap(key.c_str(), type, others);
    if (snapshot == nullptr) abort();
    freeConfigMapClone(snapshot);
}

void checkKeys(const char* type) {
    int count = -1;
    char** keys = getSubnodeKeys(type, &count);
    if (count < 0 || (count > 0 && keys == nullptr)) abort();
    for (int i = 0; i < count; ++i) {
        if (keys[i] == nullptr || keys[i][0] == '\0') abort();
        free(keys[i]);
    }
    free(keys);
}

// Empties the local map, so that the next input starts from the same state.
void forgetEverything() {
    HashMap* snapshot = cloneConfigMap();
    if (snapshot == nullptr) return;
    std::vector<std::string> names;
    HashMapIterator it = snapshot->iterator();
    while (it.hasNext()) {
        it.next();
        names.push_back(it.getKey());
    }
    freeConfigMapClone(snapshot);
    for (const std::string& name : names) configMap.remove(name.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Some paths trace unconditionally (an invalid subnode id); keep the runs quiet.
    setenv("PXV_TRACE", "none", 1);
    setenv("PXV_TRACE_FILE", "/dev/null", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    for (int steps = 0; in.more() && steps < 64; ++steps) {
        switch (in.byte() % 14) {
            case 0:
                checkFilter(in.text());
                break;
            case 1: {
                std::string name = in.text();
                checkSetGet(name, in.text());
                break;
            }
            case 2:
                configMap.get(in.text().c_str());
                break;
            case 3: {
                const char* type = in.type();
                checkSection(type, in.text());
                break;
            }
            case 4: {
                const char* type = in.type();
                int n = in.byte() % 4;
                std::string var = in.text();
                std::string value = in.text();
                checkSubnodeProperty(type, n, var, value, in.byte() & 1);
                break;
            }
            case 5: {
                const char* type = in.type();
                configMap.removeSection(type, in.text().c_str());
                break;
            }
            case 6: {
                const char* type = in.type();
                configMap.removeSubnodeProperties(type, in.byte() % 4);
                break;
            }
            case 7:
                checkSnapshot();
                break;
            case 8: {
                std::string key = in.text();
                const char* type = in.type();
                checkSubnodeSnapshot(key, type, in.byte() & 1);
                break;
            }
            case 9:
                checkKeys(in.type());
                break;
            case 10: {
                std::string var = in.text();
                const char* type = in.type();
                std::string key = in.text();
                char* copy = getSubnodeConfigurationProperty(var.c_str(), type, key.c_str());
                const char* plain =
                    cp_GetSubnodeConfigurationProperty(var.c_str(), type, key.c_str());
                if ((copy == nullptr) != (plain == nullptr)) abort();
                if (copy != nullptr && strcmp(copy, plain) != 0) abort();
                free(copy);
                break;
            }
            case 11: {
                // Masking: once a property is masked, its traceable value is the marker's.
                std::string name = kMaskedNames[in.byte() % 5];
                std::string value = in.text();
                configMap.setEnvProperty(name.c_str(), value.c_str(), true, true);
                if (!same(configMap.getTraceableValue(name.c_str(), value.c_str()), "xxx")) abort();
                break;
            }
            case 12:
                configMap.getHighestSubnodeIndex(in.type());
                break;
            case 13: {
                std::string pc = in.text();
                const char* type = in.type();
                int n = in.byte() - 128;
                char* a = mallocSubnodeKeyVarName(pc.c_str(), type, n);
                char* b = mallocSectionIDVarName(pc.c_str(), type, n);
                std::string want = pc + "_" + type + "_IDLABEL_" + std::to_string(n);
                if (!same(a, want)) abort();
                free(a);
                free(b);
                break;
            }
        }
    }
    forgetEverything();
    return 0;
}
