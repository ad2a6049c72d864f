// The configuration property map, subnode settings and snapshots. Contracts: ConfigData.h.
//
// Masking rule of this file: a property value reaches a trace only through getTraceableValue
// (or one of the helpers below built on it), never directly. Names are traced freely.
#include "ConfigData.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "List.h"
#include "String.h"
#include "cpci.h"
#include "pxv_runtime.h"

TRC_UNIT("1.0");

// Highest user priority: ready before, and destroyed after, every default-priority static
// object of the program or shared object that links this file (see ConfigData.h).
ConfigMap configMap __attribute__((init_priority(101)));

namespace {

const char* const MARKER_SUFFIX = "_PXV_TRACE";
const char* const MARKER_VALUE = "xxx";
const char* const MAP_NAME = "configuration property map";

// Allocation failures of this thread inside this module, ever. An operation that must not hand
// out a wrong answer when a name or copy could not be made compares it before and after its
// work (FailureWatch): a look-up whose name could not be built would otherwise read as "not
// set" and fall back to a default or to the next subnode.
thread_local unsigned allocationFailures = 0;

class FailureWatch {
  public:
    FailureWatch() : start(allocationFailures) {}
    bool failed() const { return allocationFailures != start; }

  private:
    unsigned start;
};

// `allocated`, counting a failure when it is null.
template <typename T>
T* checked(T* allocated) {
    if (allocated == nullptr) allocationFailures++;
    return allocated;
}

// The text of a built name, or null (a counted failure) when the string lost its buffer.
const char* nameOf(const PXV::String& name) {
    return checked(name.c_str());
}

// A heap copy of the first `length` bytes of `text` (malloc, so that tests can make it fail).
char* copyText(const char* text, size_t length) {
    char* copy = checked(static_cast<char*>(malloc(length + 1)));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// A heap copy of `text`, or null when it cannot be allocated.
char* copyText(const char* text) {
    return copyText(text, strlen(text));
}

// Text for a %s that may be null (the C library's own rendering, made explicit).
const char* orNull(const char* text) {
    return text != nullptr ? text : "(null)";
}

// "pc_type" (a null part adds nothing).
PXV::String typePrefix(const char* pc, const char* type) {
    PXV::String name(pc);
    name.append("_");
    name.append(type);
    return name;
}

// "pc_type_COUNT".
PXV::String countName(const char* pc, const char* type) {
    PXV::String name = typePrefix(pc, type);
    name.append("_COUNT");
    return name;
}

// "_n" for a subnode (n >= 1), "_DEFAULT" for the type's defaults.
PXV::String numberSuffix(int n) {
    PXV::String suffix("_");
    if (n >= 1) {
        suffix.appendItoa(n);
    } else {
        suffix.append("DEFAULT");
    }
    return suffix;
}

// "pc_type_var_n" or "pc_type_var_DEFAULT".
PXV::String valueName(const char* pc, const char* type, const char* var, int n) {
    PXV::String name = typePrefix(pc, type);
    name.append("_");
    name.append(var);
    PXV::String suffix = numberSuffix(n);
    name.append(suffix.c_str());
    return name;
}

// `pc`, `type` and `n` formatted into a new heap text; null parts are empty.
char* mallocVarName(const char* format, const char* pc, const char* type, int n) {
    const char* p = pc != nullptr ? pc : "";
    const char* t = type != nullptr ? type : "";
    size_t size = strlen(format) + strlen(p) + strlen(t) + 12;  // 12: any int and the NUL
    char* name = checked(static_cast<char*>(malloc(size)));
    if (name != nullptr) snprintf(name, size, format, p, t, n);
    return name;
}

// n in decimal as a new heap text, or null.
char* mallocNumber(int n) {
    char digits[16];
    snprintf(digits, sizeof digits, "%d", n);
    return copyText(digits);
}

// How `id` may be shown when it is (or becomes) the key or section id of subnode n: the value
// of the masking marker of either property when one is set, else `id`. Fails closed: when the
// names cannot be built, the marker value is shown. The caller holds the lock when needed.
const char* shownSubnodeId(ConfigMap& map, const char* pc, const char* type, int n,
                           const char* id) {
    char* keyName = mallocSubnodeKeyVarName(pc, type, n);
    char* sectionName = mallocSectionIDVarName(pc, type, n);
    const char* shown = MARKER_VALUE;
    if (keyName != nullptr && sectionName != nullptr) {
        shown = map.getTraceableValue(keyName, map.getTraceableValue(sectionName, id));
    }
    free(keyName);
    free(sectionName);
    return shown;
}

// How the product code `pc` may be shown.
const char* shownProductCode(ConfigMap& map, const char* pc) {
    return map.getTraceableValue(map.productCodeVariable, pc);
}

bool isKeyChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// A new empty map with its bucket array, or null (a counted failure).
HashMap* newMap() {
    HashMap* map = new (std::nothrow) HashMap();
    if (map != nullptr && map->getBucketCount() == 0) {  // its bucket array could not be had
        delete map;
        map = nullptr;
    }
    return checked(map);
}

// Releases a snapshot's keys and values and the snapshot.
void releaseSnapshot(HashMap* snapshot) {
    if (snapshot == nullptr) return;
    snapshot->foreach (hashMapFreeKeyData, nullptr);
    delete snapshot;
}

// Puts copies of `key` and `value` into `snapshot`, replacing (and releasing) the value of an
// entry of that name. False when a copy or the entry cannot be allocated; nothing changes then.
bool snapshotPut(HashMap* snapshot, const char* key, const char* value) {
    char* valueCopy = copyText(value != nullptr ? value : "");
    if (valueCopy == nullptr) return false;
    if (snapshot->contains(key)) {
        const void* old = snapshot->get(key);
        snapshot->put(key, valueCopy);  // keeps the stored key
        free(const_cast<void*>(old));
        return true;
    }
    char* keyCopy = copyText(key);
    if (keyCopy != nullptr) snapshot->put(keyCopy, valueCopy);
    if (keyCopy == nullptr || snapshot->get(keyCopy) != valueCopy) {
        if (keyCopy != nullptr) allocationFailures++;
        free(keyCopy);
        free(valueCopy);
        return false;
    }
    return true;
}

// A key of the local map split against the subnode view of one type.
struct KeyParts {
    bool belongs = false;        // the key begins with "pc_type_" and is longer than that
    char* friendly = nullptr;    // heap copy of the friendly name, or null
    const char* last = nullptr;  // the last component, inside the key
};

// Splits `key` for the view whose prefix (with its trailing "_") is `prefix`. On success the
// caller frees parts.friendly; false when the friendly name cannot be copied.
bool splitKey(const char* key, const char* prefix, size_t prefixLength, KeyParts& parts) {
    size_t keyLength = strlen(key);
    parts.belongs = keyLength > prefixLength && strncmp(key, prefix, prefixLength) == 0;
    if (!parts.belongs) return true;
    const char* rest = key + prefixLength;
    size_t restLength = keyLength - prefixLength;
    // The last underscore that is not the rest's last character splits it.
    size_t split = restLength;
    for (size_t i = 0; i + 1 < restLength; i++) {
        if (rest[i] == '_') split = i;
    }
    if (split == restLength) {
        parts.friendly = copyText(rest);
        parts.last = rest;
    } else {
        parts.friendly = copyText(rest, split);
        parts.last = rest + split + 1;
    }
    return parts.friendly != nullptr;
}

// The defaults test: the last component's first min(length, 7) characters are those of
// "DEFAULT".
bool passesDefaultsTest(const char* last) {
    size_t length = strlen(last);
    return strncmp(last, "DEFAULT", length < 7 ? length : 7) == 0;
}

bool passesNumberTest(const char* last, const char* number) {
    return number != nullptr && strcmp(last, number) == 0;
}

// One pass of the subnode view over the local map (see cloneConfigMap(key, type, ...)).
enum class ViewPass { OwnValues, Defaults, Others };

struct View {
    HashMap* snapshot;
    const char* prefix;  // "pc_type_"
    size_t prefixLength;
    const char* number;  // the subnode's number text, or null
    int ownCount = 0;
    int otherCount = 0;
};

// Runs one pass; false when an allocation failed.
bool runViewPass(ConfigMap& map, View& view, ViewPass pass, unsigned level, TRC1_Func* block) {
    HashMapIterator it = map.iterator();
    while (it.hasNext()) {
        it.next();
        const char* key = it.getKey();
        const char* value = static_cast<const char*>(it.getData());
        KeyParts parts;
        if (!splitKey(key, view.prefix, view.prefixLength, parts)) return false;
        bool ok = true;
        if (pass == ViewPass::OwnValues) {
            if (parts.belongs && passesNumberTest(parts.last, view.number)) {
                ok = snapshotPut(view.snapshot, parts.friendly, value);
                view.ownCount++;
            }
        } else if (pass == ViewPass::Defaults) {
            if (parts.belongs && passesDefaultsTest(parts.last) &&
                !view.snapshot->contains(parts.friendly)) {
                ok = snapshotPut(view.snapshot, parts.friendly, value);
                view.otherCount++;
            }
        } else {
            TRC1_Printf(block, __LINE__, "Checking Key %s", key);
            if (!parts.belongs) {
                ok = snapshotPut(view.snapshot, key, value);
                view.otherCount++;
            } else if (passesDefaultsTest(parts.last) ||
                       passesNumberTest(parts.last, view.number)) {
                if (level & TRC1_DETAIL) {
                    TRC1_Printf(block, __LINE__,
                                "Not adding %s to the entry because its friendly name should "
                                "already be there",
                                key);
                }
            } else {
                TRC1_Printf(block, __LINE__,
                            "It's a default or index value, see if it has already been added");
                if (!view.snapshot->contains(parts.friendly)) {
                    ok = snapshotPut(view.snapshot, parts.friendly, value);
                    view.otherCount++;
                } else if (level & TRC1_DETAIL) {
                    TRC1_Printf(block, __LINE__,
                                "Not adding %s to the entry because its already be there", key);
                }
            }
        }
        free(parts.friendly);
        if (!ok) return false;
    }
    return true;
}

// The value of `var` for the subnode of `type` with key `key`; no lock, not a copy.
const char* subnodeProperty(const char* var, const char* type, const char* key) {
    FailureWatch watch;
    const char* pc = configMap.get(configMap.productCodeVariable);
    char* index = configMap.getSubnodeIndex(pc, key, type);
    const char* result = configMap.getSubnodeConfigurationVariable(pc, type, var, index);
    free(index);
    return watch.failed() ? nullptr : result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The map

ConfigMap::ConfigMap()
    : localMap(nullptr), agentBinDir(nullptr), productCodeVariable("PXV_PRODUCT_CODE") {
    TRC_FUNC("ConfigMap::ConfigMap");
    pthread_mutex_init(&mutex, nullptr);
    agentBinDir = OSL1_GetEnv("AGENT_BIN_DIR", 0);
}

ConfigMap::~ConfigMap() {
    TRC_FUNC("ConfigMap::~ConfigMap");
    pthread_mutex_destroy(&mutex);
    if (localMap != nullptr) {
        localMap->foreach (hashMapFreeKeyData, nullptr);
        delete localMap;
        // A late reader (one that outlives the map despite the rules) finds environment mode.
        localMap = nullptr;
    }
}

void ConfigMap::lock() {
    TRC_FUNC("ConfigMap::lock");
    pthread_mutex_lock(&mutex);
}

void ConfigMap::unlock() {
    TRC_FUNC("ConfigMap::unlock");
    pthread_mutex_unlock(&mutex);
}

void ConfigMap::initializeLocalMap() {
    TRC_FUNC("ConfigMap::initializeLocalMap");
    if (localMap != nullptr) return;
    localMap = newMap();
}

bool ConfigMap::usingLocalMap() const {
    return localMap != nullptr;
}

const char* ConfigMap::lookUp(const char* name) const {
    if (name == nullptr) return nullptr;
    if (localMap == nullptr) return getenv(name);
    return static_cast<const char*>(localMap->get(name));
}

const char* ConfigMap::get(const char* name) {
    TRC_FUNC("ConfigMap::get");
    if (name == nullptr) return TRC_RETURN(static_cast<const char*>(nullptr));
    if (localMap == nullptr) return TRC_RETURN(lookUp(name));
    const char* value = lookUp(name);
    if (value == nullptr) {
        TRC_PRINT(TRC1_DETAIL, "%s not found in the %s", name, MAP_NAME);
    } else {
        TRC_PRINT(TRC1_DETAIL, "found property %s=%s in the %s", name,
                  getTraceableValue(name, value), MAP_NAME);
    }
    return TRC_RETURN(value);
}

void ConfigMap::put(const char* name, const char* value) {
    if (localMap == nullptr || name == nullptr || value == nullptr) return;
    // Copy first: `name` or `value` may be the stored texts that the removal releases.
    char* key = copyText(name);
    char* copy = copyText(value);
    if (key == nullptr || copy == nullptr) {
        free(key);
        free(copy);
        return;
    }
    remove(key);
    localMap->put(key, copy);
    if (localMap->get(key) != copy) {  // the map could not allocate the entry
        allocationFailures++;
        free(key);
        free(copy);
    }
}

void ConfigMap::remove(const char* name) {
    if (localMap == nullptr || name == nullptr) return;
    const char* storedKey = nullptr;
    const void* value = localMap->remove(name, &storedKey);
    free(const_cast<char*>(storedKey));
    free(const_cast<void*>(value));
}

void ConfigMap::setConfigurationProperty(const char* name, const char* value) {
    TRC_FUNC("ConfigMap::setConfigurationProperty");
    if (name == nullptr || value == nullptr) return;
    initializeLocalMap();
    put(name, value);
}

void ConfigMap::setEnvProperty(const char* name, const char* value, bool setLocal, bool mask) {
    TRC_FUNC("ConfigMap::setEnvProperty");
    if (name == nullptr) return;
    // `name` and `value` may be stored texts of the local map, which the local store releases.
    char* ownName = copyText(name);
    if (ownName == nullptr) return;
    if (value == nullptr) {
        TRC_ALWAYS("Eventually remove %s, but for now leave it alone", ownName);
    } else {
        TRC_ALWAYS("Setting config value for property: %s\n", ownName);
        size_t nameLength = strlen(ownName);
        size_t size = nameLength + strlen(value) + 2;
        char* envText = checked(static_cast<char*>(malloc(size)));
        if (envText == nullptr) {
            free(ownName);
            return;
        }
        snprintf(envText, size, "%s=%s", ownName, value);
        if (setLocal) setConfigurationProperty(ownName, value);
        // A name with "=" in it would set a different variable; an empty one is no variable.
        bool publishable = nameLength > 0 && strchr(ownName, '=') == nullptr;
        // The text passes to the runtime, which may keep it whatever the call returns: freeing
        // it after a refusal would leave a runtime of another convention with freed memory.
        if (publishable) {
            OSL1_PutEnv(envText);
        } else {
            free(envText);
        }
    }
    if (mask) setTraceableValue(ownName, true);
    free(ownName);
}

const char* ConfigMap::getTraceableValue(const char* name, const char* value) {
    if (name == nullptr) return value;
    PXV::String marker(name);
    marker.append(MARKER_SUFFIX);
    if (nameOf(marker) == nullptr) return MARKER_VALUE;  // cannot tell: do not show the value
    const char* shown = get(marker.c_str());
    return shown != nullptr ? shown : value;
}

void ConfigMap::setTraceableValue(const char* name, bool setLocal) {
    if (name == nullptr) return;
    PXV::String marker(name);
    marker.append(MARKER_SUFFIX);
    if (nameOf(marker) == nullptr) return;
    setEnvProperty(marker.c_str(), MARKER_VALUE, setLocal, false);
}

void ConfigMap::trace() {
    TRC_FUNC("ConfigMap::trace");
    if (localMap == nullptr) return;
    HashMapIterator it = localMap->iterator();
    while (it.hasNext()) {
        it.next();
        const char* key = it.getKey();
        TRC_ALWAYS("%s=%s", key, getTraceableValue(key, static_cast<const char*>(it.getData())));
    }
}

HashMapIterator ConfigMap::iterator() {
    // Without a local map: an iterator that has no entries.
    return localMap != nullptr ? localMap->iterator() : HashMapIterator(nullptr);
}

const char* ConfigMap::getAgentBinDir() {
    TRC_FUNC("ConfigMap::getAgentBinDir");
    return TRC_RETURN(agentBinDir);
}

// ---------------------------------------------------------------------------------------------
// Subnodes

int ConfigMap::getHighestSubnodeIndex(const char* type) {
    TRC_FUNC("ConfigMap::getHighestSubnodeIndex");
    PXV::String name = countName(get(productCodeVariable), type);
    const char* value = get(nameOf(name));
    if (value == nullptr) return TRC_RETURN(-1);
    // atoi's reading, clamped instead of undefined when the text is out of range.
    long count = strtol(value, nullptr, 10);
    if (count > INT_MAX) count = INT_MAX;
    if (count < INT_MIN) count = INT_MIN;
    return TRC_RETURN(static_cast<int>(count));
}

void ConfigMap::setHighestSubnodeIndex(const char* type, int n) {
    TRC_FUNC("setHighestSubnodeIndex");
    TRC_PRINT(TRC1_DETAIL, "Found repeatable section %s number %d", orNull(type), n);
    PXV::String name = countName(get(productCodeVariable), type);
    char digits[16];
    snprintf(digits, sizeof digits, "%d", n);
    setEnvProperty(nameOf(name), digits, true, false);
}

const char* ConfigMap::getSubnodeKey(const char* pc, const char* type, int n) {
    TRC_FUNC("ConfigMap::getSubnodeKey");
    TRC_PRINT(TRC1_DETAIL, "Lookup of pc=%s subnodeTYpe=%s index=%d",
              orNull(shownProductCode(*this, pc)), orNull(type), n);
    char* name = mallocSubnodeKeyVarName(pc, type, n);
    const char* key = get(name);
    free(name);
    if (key != nullptr && *key == '\0') key = nullptr;
    return TRC_RETURN(key);
}

char* ConfigMap::getSubnodeIndex(const char* pc, const char* key, const char* type) {
    TRC_FUNC("ConfigMap::getSubnodeIndex");
    FailureWatch watch;
    char* filtered = validCharFilter(key);
    int highest = getHighestSubnodeIndex(type);
    if (highest == -1) {
        free(filtered);
        return TRC_RETURN(static_cast<char*>(nullptr));
    }
    char* result = nullptr;
    int found = 0;
    for (int n = 1; filtered != nullptr && n <= highest; n++) {
        const char* candidate = getSubnodeKey(pc, type, n);
        if (candidate != nullptr && strcmp(candidate, filtered) == 0) {
            result = mallocNumber(n);
            found = n;
            break;
        }
        if (n == INT_MAX) break;
    }
    if (watch.failed()) {  // a key that could not be read may have been the match
        free(result);
        result = nullptr;
        found = 0;
    }
    TRC_PRINT(TRC1_DETAIL, "Returning index = %s for subnode key %s",
              result != nullptr ? result : "<null>",
              orNull(found > 0 ? shownSubnodeId(*this, pc, type, found, filtered) : filtered));
    free(filtered);
    return TRC_RETURN(result);
}

const char* ConfigMap::getSectionID(const char* type, int n) {
    // Untraced look-ups throughout, the fall-back to the key included.
    FailureWatch watch;
    const char* pc = lookUp(productCodeVariable);
    char* name = mallocSectionIDVarName(pc, type, n);
    const char* id = lookUp(name);
    free(name);
    if (id == nullptr) {
        name = mallocSubnodeKeyVarName(pc, type, n);
        id = lookUp(name);
        free(name);
        if (id != nullptr && *id == '\0') id = nullptr;  // an empty key is no key
    }
    return watch.failed() ? nullptr : id;
}

int ConfigMap::addSection(const char* type, const char* id) {
    TRC_FUNC("ConfigMap::addSection");
    FailureWatch watch;
    int count = getHighestSubnodeIndex(type);
    if (watch.failed()) return TRC_RETURN(-1);  // the count is unknown: store nothing
    bool missing = id == nullptr || *id == '\0';
    int number;
    if (count == -1 && missing) {
        TRC_PRINT(TRC1_DETAIL, "Section %s does not appear to be a subnode section", orNull(type));
        return TRC_RETURN(-1);
    } else if (count == -1) {
        number = 1;
        TRC_PRINT(TRC1_DETAIL, "Adding section %s ID %s with number 1 (new subnode type)",
                  orNull(type), shownSubnodeId(*this, get(productCodeVariable), type, 1, id));
    } else if (missing) {
        number = 0;
        TRC_PRINT(TRC1_DETAIL, "Defaults section %s found", orNull(type));
    } else if (count == INT_MAX) {
        return TRC_RETURN(-1);  // no number is left to give out
    } else {
        number = count + 1;
        TRC_PRINT(TRC1_DETAIL, "Adding section %s ID %s with number %d (new subnode)", orNull(type),
                  shownSubnodeId(*this, get(productCodeVariable), type, number, id), number);
    }
    if (number > 0) {
        char* filtered = validCharFilter(id);
        if (filtered == nullptr || *filtered == '\0') {
            TRC_ALWAYS("Invalid subnode id %s, ignoring",
                       shownSubnodeId(*this, get(productCodeVariable), type, number, id));
            number = -3;
        } else {
            const char* pc = get(productCodeVariable);
            char* keyName = mallocSubnodeKeyVarName(pc, type, number);
            char* sectionName = mallocSectionIDVarName(pc, type, number);
            if (keyName != nullptr && sectionName != nullptr) {
                setEnvProperty(keyName, filtered, true, false);
                if (strcmp(filtered, id) != 0) setEnvProperty(sectionName, id, true, false);
                setHighestSubnodeIndex(type, number);
            }
            if (watch.failed()) {
                // Out of memory: take back what was stored, so that the number is not given
                // out with a missing key or a stale count.
                remove(keyName);
                remove(sectionName);
                number = -1;
            }
            free(keyName);
            free(sectionName);
        }
        free(filtered);
    }
    return TRC_RETURN(number);
}

void ConfigMap::removeSection(const char* type, const char* id) {
    TRC_FUNC("ConfigMap::removeSection");
    const char* pc = get(productCodeVariable);
    char* number = getSubnodeIndex(pc, id, type);
    if (number == nullptr) return;
    int n = atoi(number);
    char* keyName = mallocSubnodeKeyVarName(pc, type, n);
    char* sectionName = mallocSectionIDVarName(pc, type, n);
    remove(keyName);
    remove(sectionName);
    free(keyName);
    free(sectionName);
    free(number);
}

void ConfigMap::setSubnodeProperty(const char* type, int n, const char* var, const char* value,
                                   bool mask) {
    TRC_FUNC("ConfigMap::setSubnodeProperty");
    PXV::String name = valueName(get(productCodeVariable), type, var, n);
    setEnvProperty(nameOf(name), value, true, mask);
}

void ConfigMap::removeSubnodeProperties(const char* type, int n) {
    TRC_FUNC("ConfigMap::removeSubnodeProperties");
    PXV::String prefix = typePrefix(get(productCodeVariable), type);
    prefix.append("_");
    PXV::String suffix = numberSuffix(n);
    PXV::String markerSuffix(suffix);
    markerSuffix.append(MARKER_SUFFIX);
    if (localMap == nullptr || nameOf(prefix) == nullptr || nameOf(suffix) == nullptr ||
        nameOf(markerSuffix) == nullptr) {
        return;
    }
    size_t prefixLength = static_cast<size_t>(prefix.size());
    size_t suffixLength = static_cast<size_t>(suffix.size());
    size_t markerLength = static_cast<size_t>(markerSuffix.size());
    // Collect first, then remove: an iterator does not survive the removal of its entry.
    List doomed;
    int matches = 0;
    HashMapIterator it = localMap->iterator();
    while (it.hasNext()) {
        it.next();
        const char* key = it.getKey();
        size_t length = strlen(key);
        if (length <= prefixLength || strncmp(key, prefix.c_str(), prefixLength) != 0) continue;
        bool ownValue =
            length > suffixLength && strcmp(key + length - suffixLength, suffix.c_str()) == 0;
        bool ownMarker =
            length > markerLength && strcmp(key + length - markerLength, markerSuffix.c_str()) == 0;
        if (ownValue || ownMarker) {
            matches++;
            doomed.add(key);
        }
    }
    if (doomed.getCount() != matches) return;  // out of memory: remove none rather than some
    for (int i = 0; i < doomed.getCount(); i++) {
        remove(static_cast<const char*>(doomed.get(i)));
    }
}

const char* ConfigMap::getSubnodeConfigurationVariable(const char* pc, const char* type,
                                                       const char* var, const char* index) {
    TRC_FUNC("getSubnodeConfigurationVariableInternal");
    PXV::String base = typePrefix(pc, type);
    base.append("_");
    base.append(var);
    base.append("_");
    PXV::String own(base);
    own.append(index);
    PXV::String fallback(base);
    fallback.append("DEFAULT");
    const PXV::String* candidates[] = {&own, &fallback};
    for (const PXV::String* candidate : candidates) {
        const char* name = nameOf(*candidate);
        if (name == nullptr) return TRC_RETURN(static_cast<const char*>(nullptr));
        const char* value = get(name);
        if (value != nullptr && *value != '\0') {
            TRC_PRINT(TRC1_DETAIL, "found variable %s from property %s=%s", orNull(var), name,
                      getTraceableValue(name, value));
            return TRC_RETURN(value);
        }
    }
    const char* value = get(var);
    if (value != nullptr) {
        TRC_PRINT(TRC1_DETAIL, "found variable %s from property %s=%s", var, var,
                  getTraceableValue(var, value));
    } else {
        TRC_PRINT(TRC1_DETAIL, "did not find variable %s", orNull(var));
    }
    return TRC_RETURN(value);
}

// ---------------------------------------------------------------------------------------------
// Free functions: plain properties

const char* getConfigurationPropertyInternal(const char* name) {
    return configMap.get(name);
}

char* getConfigurationProperty(const char* name) {
    TRC_FUNC("getConfigurationProperty");
    configMap.lock();
    const char* value = configMap.get(name);
    char* copy = value != nullptr ? copyText(value) : nullptr;
    configMap.unlock();
    if (copy == nullptr) {
        TRC_PRINT(TRC1_ERROR, "Configuration property %s not found", orNull(name));
    }
    return TRC_RETURN(copy);
}

const char* cp_GetConfigurationProperty(const char* name) {
    TRC_FUNC("cp_GetConfigurationProperty");
    return TRC_RETURN(getConfigurationPropertyInternal(name));
}

// ---------------------------------------------------------------------------------------------
// Free functions: subnodes

char* validCharFilter(const char* text) {
    if (text == nullptr) return nullptr;
    char* filtered = checked(static_cast<char*>(malloc(strlen(text) + 1)));
    if (filtered == nullptr) return nullptr;
    char* out = filtered;
    for (const char* in = text; *in != '\0'; in++) {
        if (isKeyChar(static_cast<unsigned char>(*in))) *out++ = *in;
    }
    *out = '\0';
    return filtered;
}

char* mallocSubnodeKeyVarName(const char* pc, const char* type, int n) {
    return mallocVarName("%s_%s_IDLABEL_%d", pc, type, n);
}

char* mallocSectionIDVarName(const char* pc, const char* type, int n) {
    return mallocVarName("%s_%s_SECTIONID_%d", pc, type, n);
}

char* getSubnodeKey(const char* pc, const char* type, int n) {
    TRC_FUNC("getSubnodeKey");
    // The product code and the key are shown masked, which reads the map: under the lock.
    configMap.lock();
    TRC_PRINT(TRC1_DETAIL, "Lookup of pc=%s subnodeTYpe=%s index=%d",
              orNull(shownProductCode(configMap, pc)), orNull(type), n);
    const char* key = configMap.getSubnodeKey(pc, type, n);
    char* copy = key != nullptr ? copyText(key) : nullptr;
    char* shown = nullptr;
    if (copy != nullptr && TRC_ON(TRC1_DETAIL)) {
        shown = copyText(shownSubnodeId(configMap, pc, type, n, copy));
    }
    configMap.unlock();
    if (copy == nullptr) {
        TRC_PRINT(TRC1_ERROR, "subnode key for subnode type %s not found", orNull(type));
    } else {
        TRC_PRINT(TRC1_DETAIL, "Found subnode key %s for type %s, index = %d",
                  shown != nullptr ? shown : MARKER_VALUE, orNull(type), n);
    }
    free(shown);
    return TRC_RETURN(copy);
}

char* getSubnodeIndex(const char* pc, const char* key, const char* type) {
    TRC_FUNC("getSubnodeIndex");
    configMap.lock();
    char* index = configMap.getSubnodeIndex(pc, key, type);
    configMap.unlock();
    return TRC_RETURN(index);
}

char* getSubnodeConfigurationVariable(const char* pc, const char* type, const char* var,
                                      const char* index) {
    TRC_FUNC("getSubnodeConfigurationVariable");
    configMap.lock();
    const char* value = configMap.getSubnodeConfigurationVariable(pc, type, var, index);
    char* copy = value != nullptr ? copyText(value) : nullptr;
    configMap.unlock();
    return TRC_RETURN(copy);
}

const char* getSubnodeConfigurationPropertyInternal(const char* var, const char* type,
                                                    const char* key) {
    TRC_FUNC("getSubnodeConfigurationPropertyInternal");
    return TRC_RETURN(subnodeProperty(var, type, key));
}

char* getSubnodeConfigurationProperty(const char* var, const char* type, const char* key) {
    TRC_FUNC("getSubnodeConfigurationProperty");
    configMap.lock();
    const char* value = subnodeProperty(var, type, key);
    char* copy = value != nullptr ? copyText(value) : nullptr;
    configMap.unlock();
    return TRC_RETURN(copy);
}

const char* cp_GetSubnodeConfigurationProperty(const char* var, const char* type, const char* key) {
    TRC_FUNC("cp_GetSubnodeConfigurationProperty");
    return TRC_RETURN(getSubnodeConfigurationPropertyInternal(var, type, key));
}

// ---------------------------------------------------------------------------------------------
// Snapshots and the agent's environment

HashMap* cloneConfigMap() {
    TRC_FUNC("cloneConfigMap");
    configMap.lock();
    HashMap* snapshot = newMap();
    if (snapshot != nullptr && configMap.usingLocalMap()) {
        HashMapIterator it = configMap.iterator();
        while (it.hasNext()) {
            it.next();
            if (!snapshotPut(snapshot, it.getKey(), static_cast<const char*>(it.getData()))) {
                releaseSnapshot(snapshot);  // never hand out a partial snapshot
                snapshot = nullptr;
                break;
            }
        }
    }
    configMap.unlock();
    return TRC_RETURN(snapshot);
}

HashMap* cloneConfigMap(const char* key, const char* type, bool includeOthers) {
    TRC_FUNC("cloneConfigMap");
    configMap.lock();
    FailureWatch watch;
    const char* pc = configMap.get(configMap.productCodeVariable);
    PXV::String prefix = typePrefix(pc, type);
    prefix.append("_");
    char* number = configMap.getSubnodeIndex(pc, key, type);
    HashMap* snapshot = newMap();
    bool ok = snapshot != nullptr && nameOf(prefix) != nullptr && !watch.failed();
    View view{snapshot, prefix.c_str(), static_cast<size_t>(prefix.size()), number};
    if (ok && configMap.usingLocalMap()) {
        ok = runViewPass(configMap, view, ViewPass::OwnValues, trc_scope_.level(), &trc_func_) &&
             runViewPass(configMap, view, ViewPass::Defaults, trc_scope_.level(), &trc_func_) &&
             (!includeOthers ||
              runViewPass(configMap, view, ViewPass::Others, trc_scope_.level(), &trc_func_));
    }
    if (!ok) {  // never hand out a partial snapshot
        releaseSnapshot(snapshot);
        snapshot = nullptr;
    }
    TRC_PRINT(
        TRC1_DETAIL, "Found %d+%d variables for subnode %s:%s:%s", view.ownCount, view.otherCount,
        orNull(shownProductCode(configMap, pc)),
        orNull(number != nullptr ? shownSubnodeId(configMap, pc, type, atoi(number), key) : key),
        orNull(type));
    free(number);
    configMap.unlock();
    return TRC_RETURN(snapshot);
}

void freeConfigMapClone(HashMap* snapshot) {
    TRC_FUNC("freeConfigMapClone");
    releaseSnapshot(snapshot);
}

void loadAgentEnvironmentVariable(char* name) {
    TRC_FUNC("loadAgentEnvironmentVariable");
    const char* value = OSL1_GetEnv(name, 0);
    if (value == nullptr) {
        TRC_PRINT(TRC1_ERROR, "Could not find any value for the variable %s\n", orNull(name));
        return;
    }
    configMap.lock();
    configMap.setEnvProperty(name, value, true, false);
    configMap.unlock();
}

char** getSubnodeKeys(const char* type, int* count) {
    TRC_FUNC("getSubnodeKeys");
    if (count == nullptr) return TRC_RETURN(static_cast<char**>(nullptr));
    configMap.lock();
    FailureWatch watch;
    *count = 0;
    int highest = configMap.getHighestSubnodeIndex(type);
    // The array grows with the keys found rather than being sized by the count property, which
    // may hold any number.
    int capacity = highest <= 0 ? 1 : (highest < 16 ? highest : 16);
    char** keys =
        checked(static_cast<char**>(malloc(sizeof(char*) * static_cast<size_t>(capacity))));
    bool ok = keys != nullptr && !watch.failed();
    if (ok && highest <= 0) {
        TRC_PRINT(TRC1_DETAIL, "Found no subnode instances of type %s", orNull(type));
    } else if (ok) {
        const char* pc = configMap.get(configMap.productCodeVariable);
        for (int n = 1; ok && n <= highest; n++) {
            const char* key = configMap.getSubnodeKey(pc, type, n);
            ok = !watch.failed();  // a key that could not be read would be missing
            if (ok && key != nullptr) {
                if (*count == capacity) {
                    int bigger = capacity <= INT_MAX / 2 ? capacity * 2 : INT_MAX;
                    char** grown = static_cast<char**>(
                        realloc(keys, sizeof(char*) * static_cast<size_t>(bigger)));
                    ok = grown != nullptr;
                    if (ok) {
                        keys = grown;
                        capacity = bigger;
                    }
                }
                char* copy = ok ? copyText(key) : nullptr;
                ok = copy != nullptr;
                if (ok) keys[(*count)++] = copy;
            }
            if (n == INT_MAX) break;
        }
        if (ok) {
            TRC_PRINT(TRC1_DETAIL, "Found %d subnode instances of type %s", *count, orNull(type));
        }
    }
    if (!ok && keys != nullptr) {  // never hand out a partial list
        for (int i = 0; i < *count; i++) free(keys[i]);
        free(keys);
        keys = nullptr;
    }
    if (!ok) *count = 0;
    configMap.unlock();
    return TRC_RETURN(keys);
}
