// Decoder wrappers: the requests and module pool, the channel start and
// stop, one frame into the channel and the payload switch.
#include <vector>

#include "media/oculon/ai_media_video.h"
#include "mpp/mpp_vdec/mpp_vdec.h"
#include "platform/mpi/mpi_fixture.h"

class MppVdecTest : public MpiTest {
protected:
    // The low-delay flag is turned on by sample_init_vdec_vb, as the first test checks, so it is
    // cleared here before the base teardown to keep the next test from starting with it on.
    void TearDown() override {
        sample_comm_vdec_set_lowdelay_en(TD_FALSE);
        MpiTest::TearDown();
    }

    // The defaults give an H.265 channel; the payload tests later read back a 1920-pixel width and
    // five frame buffers from a channel built from them.
    static sample_vdec_attr h265_1080p() { return ai_media_default_vdec_attr(); }

    // Pools, the decoder's module pool and a receiving channel 0.
    static void start_channel(sample_vdec_attr* a) {
        // The order matters: media first, then the decoder's pools, then the channel. Clearing the
        // log afterwards leaves each test only its own calls to match.
        start_media();
        ASSERT_EQ(sample_init_vdec_vb(a, 1, 128), TD_SUCCESS);
        ASSERT_EQ(mpp_vdec_start(0, a), TD_SUCCESS);
        ss_mpi_test::clear_call_log();
    }

    // A zeroed attribute is read and its type returned even if the read fails, because EXPECT does
    // not stop the helper.
    static ot_payload_type chn_type() {
        ot_vdec_chn_attr a{};
        EXPECT_EQ(ss_mpi_vdec_get_chn_attr(0, &a), TD_SUCCESS);
        return a.type;
    }
};

// Only the first two of three requests are completed, because the count passed is 2. The video
// request gets five frame buffers and the JPEG request three; a[2] keeps its default of zero.
TEST_F(MppVdecTest, RequestsAreCompletedAndThePoolPlanned) {
    start_media();
    sample_vdec_attr a[3] = {h265_1080p(), h265_1080p(), h265_1080p()};
    a[1].type = OT_PT_JPEG;
    ASSERT_EQ(sample_init_vdec_vb(a, 2, 128), TD_SUCCESS);
    EXPECT_EQ(sample_comm_vdec_get_lowdelay_en(), TD_TRUE);
    EXPECT_EQ(a[0].mode, OT_VDEC_SEND_MODE_COMPAT);
    EXPECT_EQ(a[0].frame_buf_cnt, 5u);
    EXPECT_EQ(a[0].display_frame_num, 2u);
    EXPECT_EQ(a[0].sample_vdec_video.dec_mode, OT_VIDEO_DEC_MODE_IP);
    EXPECT_EQ(a[0].sample_vdec_video.ref_frame_num, 2u);
    EXPECT_EQ(a[0].sample_vdec_video.bit_width, OT_DATA_BIT_WIDTH_8);
    EXPECT_EQ(a[1].mode, OT_VDEC_SEND_MODE_COMPAT);
    EXPECT_EQ(a[1].frame_buf_cnt, 3u);
    EXPECT_EQ(a[1].display_frame_num, 2u);
    EXPECT_EQ(a[1].sample_vdec_picture.pixel_format, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420);
    EXPECT_EQ(a[1].sample_vdec_picture.alpha, 255u);
    EXPECT_EQ(a[2].frame_buf_cnt, 0u);  // beyond the count
    // The log line is matched exactly, including the argument the pool set-up logs.
    EXPECT_TRUE(logged("ss_mpi_vb_init_mod_common_pool(4)=0"));

    fail("ss_mpi_vb_set_mod_pool_cfg", OT_ERR_VB_NOT_PERM);
    // A refused module pool configuration is returned unchanged as the call's status.
    EXPECT_EQ(sample_init_vdec_vb(a, 1, 128), OT_ERR_VB_NOT_PERM);
}

// After a start, the module takes its buffers from the module pool, and the channel decodes IP
// frames in decode order, without compression, with low delay over 16 lines, and in preview
// display mode.
TEST_F(MppVdecTest, StartSetsTheChannelUpForLowDelay) {
    sample_vdec_attr a = h265_1080p();
    start_channel(&a);
    ot_vdec_mod_param mod{};
    ASSERT_EQ(ss_mpi_vdec_get_mod_param(&mod), TD_SUCCESS);
    EXPECT_EQ(mod.vb_src, OT_VB_SRC_MOD);
    ot_vdec_chn_param p{};
    ASSERT_EQ(ss_mpi_vdec_get_chn_param(0, &p), TD_SUCCESS);
    EXPECT_EQ(p.video_param.dec_mode, OT_VIDEO_DEC_MODE_IP);
    EXPECT_EQ(p.video_param.out_order, OT_VIDEO_OUT_ORDER_DEC);
    EXPECT_EQ(p.video_param.compress_mode, OT_COMPRESS_MODE_NONE);
    EXPECT_EQ(p.video_param.low_delay_en, TD_TRUE);
    EXPECT_EQ(p.display_frame_num, 2u);
    ot_low_delay_info ld{};
    ASSERT_EQ(ss_mpi_vdec_get_low_delay_attr(0, &ld), TD_SUCCESS);
    EXPECT_EQ(ld.line_cnt, 16u);
    ot_video_display_mode dm{};
    ASSERT_EQ(ss_mpi_vdec_get_display_mode(0, &dm), TD_SUCCESS);
    EXPECT_EQ(dm, OT_VIDEO_DISPLAY_MODE_PREVIEW);
}

// Each failing step returns the SDK's status and undoes nothing.
TEST_F(MppVdecTest, StartStopsAtTheFirstFailure) {
    // `call` is armed to fail. `not_after` names the step that would come next, which must not
    // appear in the log. For the last case that is destroy_chn, which shows that a failed start of
    // receiving does not tear the channel down.
    struct Case {
        const char* call;
        const char* not_after;
    };
    const Case cases[] = {
        {"ss_mpi_vdec_set_mod_param", "ss_mpi_vdec_create_chn"},
        {"ss_mpi_vdec_create_chn", "ss_mpi_vdec_get_chn_param"},
        {"ss_mpi_vdec_set_chn_param", "ss_mpi_vdec_get_low_delay_attr"},
        {"ss_mpi_vdec_set_display_mode", "ss_mpi_vdec_start_recv_stream"},
        {"ss_mpi_vdec_start_recv_stream", "ss_mpi_vdec_destroy_chn"},
    };
    sample_vdec_attr a = h265_1080p();
    start_media();
    ASSERT_EQ(sample_init_vdec_vb(&a, 1, 128), TD_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // Each case needs channel 0 gone before mpp_vdec_start can create it again. On the first
        // pass there is no channel yet, and the status is ignored.
        ss_mpi_vdec_destroy_chn(0);
        // The log is cleared so that `not_after` is looked for only among this case's calls.
        ss_mpi_test::clear_call_log();
        fail(c.call, OT_ERR_VDEC_NOT_PERM);
        EXPECT_EQ(mpp_vdec_start(0, &a), OT_ERR_VDEC_NOT_PERM);
        EXPECT_TRUE(log(c.not_after).empty());
    }
}

TEST_F(MppVdecTest, StopReturnsTheFailingStatus) {
    sample_vdec_attr a = h265_1080p();
    start_channel(&a);
    fail("ss_mpi_vdec_stop_recv_stream", OT_ERR_VDEC_NOT_PERM);
    // When stop_recv_stream fails, its status comes back and destroy_chn is never reached, so the
    // channel survives. The next stop destroys it, and a third finds no channel.
    EXPECT_EQ(mpp_vdec_stop(0), OT_ERR_VDEC_NOT_PERM);
    EXPECT_TRUE(log("ss_mpi_vdec_destroy_chn").empty());
    EXPECT_EQ(mpp_vdec_stop(0), TD_SUCCESS);
    EXPECT_EQ(mpp_vdec_stop(0), OT_ERR_VDEC_UNEXIST);
}

// A refused frame (negative status) is -1; any other status counts as sent.
TEST_F(MppVdecTest, SendStatus) {
    sample_vdec_attr a = h265_1080p();
    start_channel(&a);
    const uint8_t data[16] = {0, 0, 0, 1};
    fail("ss_mpi_vdec_send_stream", OT_ERR_VDEC_BUF_FULL);
    // OT_ERR_VDEC_BUF_FULL is negative as a signed status, so the wrapper reports -1.
    EXPECT_EQ(mpp_send_vdec_stream(0, data, sizeof data), -1);
    // A positive status such as 5 counts as sent and becomes 0. The log shows that both sends
    // passed the same three arguments: channel, length and the third value.
    fail("ss_mpi_vdec_send_stream", 5);
    EXPECT_EQ(mpp_send_vdec_stream(0, data, sizeof data), 0);
    EXPECT_EQ(log("ss_mpi_vdec_send_stream"),
              (std::vector<std::string>{"ss_mpi_vdec_send_stream(0,16,10)=0xa0058013", "ss_mpi_vdec_send_stream(0,16,10)=0x5"}));
    // Channel 3 was never started, so the SDK refuses the frame and the wrapper reports -1.
    EXPECT_EQ(mpp_send_vdec_stream(3, data, sizeof data), -1);  // no such channel
}

TEST_F(MppVdecTest, PayloadSwitch) {
    sample_vdec_attr a = h265_1080p();
    start_channel(&a);
    // The type it has already: only the two reads.
    EXPECT_EQ(mpp_vdec_set_payload_type(0, 265), 0);
    EXPECT_EQ(log(), (std::vector<std::string>{"ss_mpi_vdec_get_chn_attr(0)=0", "ss_mpi_vdec_get_chn_param(0)=0"}));

    ss_mpi_test::clear_call_log();
    // 96 differs, so receiving stops, the attributes and then the parameters are written, and
    // receiving restarts, in that order. The new type read back is OT_PT_H264.
    EXPECT_EQ(mpp_vdec_set_payload_type(0, 96), 0);
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "ss_mpi_vdec_get_chn_attr(0)=0", "ss_mpi_vdec_get_chn_param(0)=0",
                         "ss_mpi_vdec_stop_recv_stream(0)=0", "ss_mpi_vdec_set_chn_attr(0)=0",
                         "ss_mpi_vdec_set_chn_param(0)=0", "ss_mpi_vdec_start_recv_stream(0)=0"}));
    EXPECT_EQ(chn_type(), OT_PT_H264);
    ot_vdec_chn_param p{};
    ASSERT_EQ(ss_mpi_vdec_get_chn_param(0, &p), TD_SUCCESS);
    EXPECT_EQ(p.type, OT_PT_H264);
    // Only the payload type changed.
    ot_vdec_chn_attr attr{};
    ASSERT_EQ(ss_mpi_vdec_get_chn_attr(0, &attr), TD_SUCCESS);
    // The buffer count, width, low-delay flag and display frame count survive because the values
    // that were read are written back with only the type changed.
    EXPECT_EQ(attr.frame_buf_cnt, 5u);
    EXPECT_EQ(attr.pic_width, 1920u);
    EXPECT_EQ(p.video_param.low_delay_en, TD_TRUE);
    EXPECT_EQ(p.display_frame_num, 2u);
}

// A failed switch returns the status and leaves the channel receiving with
// the codec it had, so the next attempt starts from a working decoder.
TEST_F(MppVdecTest, FailedPayloadSwitchKeepsTheDecoderReceiving) {
    sample_vdec_attr a = h265_1080p();
    start_channel(&a);
    for (const char* call : {"ss_mpi_vdec_set_chn_attr", "ss_mpi_vdec_set_chn_param"}) {
        SCOPED_TRACE(call);
        ss_mpi_test::clear_call_log();
        // fail() arms one failure; this is shown below, where a second call after a failed read
        // succeeds. Even when set_chn_param fails after set_chn_attr, the type read back is still
        // H.265, and receiving has been restarted as the last call.
        fail(call, OT_ERR_VDEC_NOT_PERM);
        EXPECT_EQ(mpp_vdec_set_payload_type(0, 96), OT_ERR_VDEC_NOT_PERM);
        EXPECT_EQ(log().back(), "ss_mpi_vdec_start_recv_stream(0)=0");
        EXPECT_EQ(chn_type(), OT_PT_H265);
    }
    // Stopping fails: nothing changed, nothing else is tried.
    ss_mpi_test::clear_call_log();
    fail("ss_mpi_vdec_stop_recv_stream", OT_ERR_VDEC_NOT_PERM);
    EXPECT_EQ(mpp_vdec_set_payload_type(0, 96), OT_ERR_VDEC_NOT_PERM);
    // No call whose name begins with ss_mpi_vdec_set_ is logged, so nothing was written once
    // stopping failed.
    EXPECT_TRUE(log("ss_mpi_vdec_set_").empty());
    // Reads that fail return their status.
    fail("ss_mpi_vdec_get_chn_param", OT_ERR_VDEC_NOT_PERM);
    // The armed read fails once; the retry succeeds and completes the switch to H.264.
    EXPECT_EQ(mpp_vdec_set_payload_type(0, 96), OT_ERR_VDEC_NOT_PERM);
    EXPECT_EQ(mpp_vdec_set_payload_type(0, 96), 0);
    EXPECT_EQ(chn_type(), OT_PT_H264);
}
