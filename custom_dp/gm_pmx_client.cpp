// gm_pmx_client: the epoch and packet monitor. Fills the attribute groups "Epoch", "Epoch_All"
// and "Packet_References" for the monitoring agent by running the installation's wrapper script
// and reading the cache files it writes under GM_CACHE_HOME.
#include "gm_client.h"

TRC_UNIT("1.0");

int main() {
    TRC_FUNC("ov_client::main");
    gm_trace trace = {trc_scope_.block(), trc_scope_.level()};
    return TRC_RETURN(gm_client_run(GM_CACHE_HOME, trace));
}
