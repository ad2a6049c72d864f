/*
 * ConfigData: the process-wide configuration property map, the naming scheme of subnode
 * settings, and snapshots of both.
 *
 * Where a property lives. Until anything is set locally the map is in environment mode: every
 * look-up reads the process environment (getenv). The first local set creates the local map
 * (a HashMap of heap copies) and the map is in local-map mode for the rest of the process:
 * look-ups read the local map only, never the environment again. Properties are published to
 * the agent's environment (OSL1_PutEnv) as well, but only the local map answers look-ups.
 *
 * Masking. For a property N, the property N "_PXV_TRACE" is its masking marker (the system
 * always stores "xxx" in it). While the marker has a value, no trace of this module shows N's
 * value: it shows the marker's value instead. Values are shown only through getTraceableValue;
 * a subnode key or section id traced as such is masked when the key or the section id property
 * of its subnode is marked, and the product code when PXV_PRODUCT_CODE is. Property names are
 * traced as they are, so a product code is visible in the names built from it; and numbers
 * (counts, subnode numbers) are never masked.
 *
 * The global map. There is exactly one map, `configMap`. It is constructed during static
 * initialisation with the highest user priority (init_priority 101), so it is ready before
 * any static object of default priority in the same program or shared object is constructed,
 * and it is destroyed after all of them. Its constructor uses the runtime services (trace and
 * OSL1_GetEnv), which keep only lazily-initialised state and therefore work at that time.
 * Code that runs after its destructor (atexit handlers registered before it, detached threads)
 * must not use it.
 *
 * Threads. The ConfigMap methods take no lock: code that calls them directly while other
 * threads may use the map takes configMap.lock() around them. The free functions marked
 * "Locks" below take the lock once, call only methods inside, copy every text they return
 * while they hold it, and release it before returning; the lock is not recursive, so they
 * must not be called while the caller holds it. The free functions marked "No lock" return
 * the stored text itself: it stays valid only until that property is replaced or removed (or,
 * in environment mode, the environment variable changes), so use them only where no other
 * thread changes the map at the same time.
 *
 * Null arguments. A null property name makes a look-up give null and a change do nothing. A
 * null type, variable, key or product code adds nothing to a built name (names then start or
 * end with the underscore). Nothing here throws.
 *
 * Running out of memory. A change that cannot copy its texts changes nothing (addSection then
 * returns -1; the environment may already hold a published copy); a local map that cannot be
 * created leaves the map in environment mode. A look-up that cannot build a name it needs
 * gives null rather than fall back to a default or to another subnode. Functions that hand
 * out memory return null when they cannot allocate it, never a partial result.
 */
#ifndef CPCI_CONFIGDATA_H_
#define CPCI_CONFIGDATA_H_

#include <pthread.h>

#include "HashMap.h"

class ConfigMap {
  public:
    // Starts in environment mode; reads AGENT_BIN_DIR through OSL1_GetEnv. Cannot fail.
    ConfigMap();
    // Destroys the lock and releases the local map with all its keys and values. Takes no lock.
    ~ConfigMap();
    ConfigMap(const ConfigMap&) = delete;
    ConfigMap& operator=(const ConfigMap&) = delete;

    // The map's own non-recursive lock.
    void lock();
    void unlock();

    // Creates an empty local map when there is none (switching to local-map mode for good).
    // When it cannot be allocated the map stays in environment mode.
    void initializeLocalMap();
    // True when the local map exists (local-map mode).
    bool usingLocalMap() const;

    // The value of `name`: from the environment in environment mode, from the local map only
    // in local-map mode; null when unset or when `name` is null. Not a copy: valid until the
    // property is replaced or removed (or the environment variable changes).
    const char* get(const char* name);
    // With a local map: stores copies of `name` and `value`, releasing a former entry of that
    // name. Without one, or with a null argument: nothing. On failure changes nothing.
    void put(const char* name, const char* value);
    // With a local map: removes the entry of `name` and releases its key and value. Never
    // touches the environment. Without a local map, or with a null name: nothing.
    void remove(const char* name);
    // initializeLocalMap(), then put(name, value).
    void setConfigurationProperty(const char* name, const char* value);
    // Publishes `name` = `value`: with `setLocal` into the local map (creating it), and through
    // OSL1_PutEnv (the text passes to the runtime and is never freed here, whatever the call
    // returns) unless the name is empty or holds "=", which would set some other variable:
    // such a name is still stored in the local map (with `setLocal`), only not published. A null value publishes nothing and removes nothing. With
    // `mask` the masking marker of `name` is set, also for a null value. `name` and `value`
    // may be the map's own stored texts.
    void setEnvProperty(const char* name, const char* value, bool setLocal, bool mask);

    // The value of the masking marker of `name` when it has one, else `value`. Not a copy.
    const char* getTraceableValue(const char* name, const char* value);
    // Sets the masking marker of `name` to "xxx" (locally, as setEnvProperty does).
    void setTraceableValue(const char* name, bool setLocal);
    // Traces every entry of the local map as key=value, masked values as their marker's value,
    // whatever the trace level.
    void trace();
    // An iterator over the local map; only valid while usingLocalMap() is true and the map does
    // not change.
    HashMapIterator iterator();
    // AGENT_BIN_DIR as read at construction, or null. Not a copy.
    const char* getAgentBinDir();

    // Subnodes. PC below is the product code (the value of PXV_PRODUCT_CODE, looked up anew
    // each time), TYPE a subnode type, n a subnode number (>= 1; below 1: the type's defaults).
    //   count       PC_TYPE_COUNT          key         PC_TYPE_IDLABEL_n
    //   section id  PC_TYPE_SECTIONID_n    value       PC_TYPE_VAR_n / PC_TYPE_VAR_DEFAULT

    // The type's count read with atoi; -1 when the count property has no value.
    int getHighestSubnodeIndex(const char* type);
    // Sets the type's count to n (local map and environment).
    void setHighestSubnodeIndex(const char* type, int n);
    // The key of subnode n, or null when it has no value or an empty one. Not a copy.
    const char* getSubnodeKey(const char* pc, const char* type, int n);
    // The lowest number of a subnode of `type` whose key equals validCharFilter(key), in
    // decimal, or null when there is none. The caller frees the result with free().
    char* getSubnodeIndex(const char* pc, const char* key, const char* type);
    // The section id of subnode n when it has one, else its key, else null. Not a copy. Traces
    // nothing, not even through the look-ups it makes.
    const char* getSectionID(const char* type, int n);
    // Registers a configuration section of `type` named `id` (null or empty: a defaults
    // section). Returns the new subnode number, 0 for a defaults section, -1 for a section that
    // is not a subnode section, -3 for an id that filters to nothing.
    int addSection(const char* type, const char* id);
    // Forgets the key and section id of the subnode of `type` with key `id` (local map only).
    void removeSection(const char* type, const char* id);
    // Stores `var` = `value` for subnode n, or as the type's default when n < 1; with `mask`
    // its masking marker is set too.
    void setSubnodeProperty(const char* type, int n, const char* var, const char* value, bool mask);
    // Removes every local property of subnode n (n < 1: every default of the type), with their
    // masking markers. The count stays.
    void removeSubnodeProperties(const char* type, int n);
    // The value of `var` for the subnode numbered `index` (text, may be null): its own
    // non-empty value, else the type's non-empty default, else the plain property `var`
    // (possibly empty), else null. Not a copy.
    const char* getSubnodeConfigurationVariable(const char* pc, const char* type, const char* var,
                                                const char* index);

  private:
    // What get(name) returns, without any trace.
    const char* lookUp(const char* name) const;

    HashMap* localMap;        // null in environment mode; owns every key and value it holds
    pthread_mutex_t mutex;    // default attributes: not recursive
    const char* agentBinDir;  // AGENT_BIN_DIR at construction, not owned, may be null

  public:
    // The name of the property that holds the product code: always "PXV_PRODUCT_CODE".
    const char* const productCodeVariable;
};

// The one map of the process (see the top of this file).
extern ConfigMap configMap;

// Look-ups of plain properties.

// No lock. configMap.get(name): not a copy.
const char* getConfigurationPropertyInternal(const char* name);
// Locks. A copy of the value, or null (traced at error level). The caller frees the result
// with free().
char* getConfigurationProperty(const char* name);
// cp_GetConfigurationProperty is declared in cpci.h (no lock, not a copy).

// Subnodes.

// A copy of `text` keeping only ASCII letters, digits, '_', '-' and '.'. Null for a null text
// or a failed allocation; may be empty. The caller frees the result with free().
char* validCharFilter(const char* text);
// "PC_TYPE_IDLABEL_n" and "PC_TYPE_SECTIONID_n" (a null part is empty). On failure returns
// null. The caller frees the result with free().
char* mallocSubnodeKeyVarName(const char* pc, const char* type, int n);
char* mallocSectionIDVarName(const char* pc, const char* type, int n);
// Locks. A copy of ConfigMap::getSubnodeKey, or null. The caller frees the result with free().
char* getSubnodeKey(const char* pc, const char* type, int n);
// Locks. ConfigMap::getSubnodeIndex. The caller frees the result with free().
char* getSubnodeIndex(const char* pc, const char* key, const char* type);
// Locks. A copy of ConfigMap::getSubnodeConfigurationVariable, or null. The caller frees the
// result with free().
char* getSubnodeConfigurationVariable(const char* pc, const char* type, const char* var,
                                      const char* index);
// No lock. The value of `var` for the subnode of `type` whose key is `key`, with the fallback
// of ConfigMap::getSubnodeConfigurationVariable. Not a copy.
const char* getSubnodeConfigurationPropertyInternal(const char* var, const char* type,
                                                    const char* key);
// Locks. A copy of the same, or null. The caller frees the result with free().
char* getSubnodeConfigurationProperty(const char* var, const char* type, const char* key);
// cp_GetSubnodeConfigurationProperty is declared in cpci.h (no lock, not a copy).

// Snapshots: new maps whose keys and values are heap copies owned by the snapshot, unchanged
// by later changes of configMap. The caller frees a snapshot with freeConfigMapClone().

// Locks. Every entry of the local map (none in environment mode). On failure returns null.
HashMap* cloneConfigMap();
// Locks. The subnode of `type` with key `key` under its short (friendly) names: its own
// values, then the type's defaults for names it lacks; with `includeOthers` also every other
// property (full names) and the other keys of the type (friendly names). On failure returns
// null.
HashMap* cloneConfigMap(const char* key, const char* type, bool includeOthers);
// Releases every key and value of `snapshot` and the snapshot. Null is ignored. No lock.
void freeConfigMapClone(HashMap* snapshot);

// Copies the agent environment variable `name` into the local map (creating it) and publishes
// it again. Reads the agent's environment without the lock, then locks around the store. A
// missing variable is traced at error level and changes nothing.
void loadAgentEnvironmentVariable(char* name);
// Locks. The keys of the subnodes of `type` in the order of their numbers, skipping removed
// and empty ones; *count receives the number of entries (0 when the type has none, and on
// failure). The caller frees every entry and the array with free(). On failure (or a null
// `count`) returns null.
char** getSubnodeKeys(const char* type, int* count);

#endif  // CPCI_CONFIGDATA_H_
