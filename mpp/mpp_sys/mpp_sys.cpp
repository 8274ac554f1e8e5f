// Placeholders until the media graph lands: they record the call only.
#include "mpp/mpp_sys/mpp_sys.h"

#include "media/oculon/placeholder_calls.h"

int mpp_comm_sys_bind(mpp_bind_t b) {
    placeholder_call("mpp_comm_sys_bind(%d,%d,%d->%d,%d,%d)", b.src.mod_id, b.src.dev_id, b.src.chn_id, b.dst.mod_id,
                     b.dst.dev_id, b.dst.chn_id);
    return 0;
}

int mpp_comm_sys_unbind(mpp_bind_t b) {
    placeholder_call("mpp_comm_sys_unbind(%d,%d,%d->%d,%d,%d)", b.src.mod_id, b.src.dev_id, b.src.chn_id,
                     b.dst.mod_id, b.dst.dev_id, b.dst.chn_id);
    return 0;
}
