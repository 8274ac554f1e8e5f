// The image engine's KCF tracker: object lists, training, following a moving
// texture, losing it, and the argument checks.
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "platform/mpi/mpi_fixture.h"
#include "ss_mpi_ive.h"
#include "ss_mpi_sys.h"

namespace {

// Frame size in pixels; luma and chroma both use kW as stride, so the luma byte of pixel (x, y)
// sits at y * kW + x.
constexpr td_u32 kW = 320;
constexpr td_u32 kH = 240;
// The same padding goes to peak creation in SetUp and to every training call.
constexpr td_u32 kPadding = 48;

// One MMZ block, freed on destruction.
struct mmz {
    td_phys_addr_t phys = 0;
    void* virt = nullptr;
    td_u32 size = 0;
    // EXPECT rather than ASSERT, so a failed allocation lets the test go on with phys 0 and a null
    // virt, and the destructor still calls free on them.
    explicit mmz(td_u32 n) : size(n) { EXPECT_EQ(ss_mpi_sys_mmz_alloc(&phys, &virt, nullptr, nullptr, n), TD_SUCCESS); }
    // Copying is deleted below, so each allocation has exactly one owner and one free call.
    ~mmz() { ss_mpi_sys_mmz_free(phys, virt); }
    mmz(const mmz&) = delete;
    mmz& operator=(const mmz&) = delete;
    // Describes the sub-range [offset, offset + len) with physical and virtual addresses shifted
    // by the same offset; callers keep offset + len within size, since nothing here compares them.
    ot_svp_mem_info info(td_u32 offset, td_u32 len) const {
        return {phys + offset, reinterpret_cast<td_u64>(virt) + offset, len};
    }
};

// A semi-planar 4:2:0 frame in MMZ whose luma the test paints.
struct frame {
    // 320 * 240 = 76800 luma bytes plus 38400 bytes of interleaved half-height chroma, 115200
    // bytes in all.
    mmz block{kW * kH * 3 / 2};
    ot_svp_img img{};
    frame() {
        img.type = OT_SVP_IMG_TYPE_YUV420SP;
        img.width = kW;
        img.height = kH;
        img.stride[0] = img.stride[1] = kW;
        img.phys_addr[0] = block.phys;
        // The chroma plane starts right after the luma plane, at offset kW * kH = 76800.
        img.phys_addr[1] = block.phys + kW * kH;
        img.virt_addr[0] = reinterpret_cast<td_u64>(block.virt);
        img.virt_addr[1] = img.virt_addr[0] + kW * kH;
        // Every byte starts at 128: mid-grey luma and neutral chroma, the same background paint()
        // restores.
        std::memset(block.virt, 128, block.size);
    }
    td_u8* luma() { return static_cast<td_u8*>(block.virt); }
};

// A fixed random texture of size x size.
std::vector<td_u8> texture(int size, unsigned seed) {
    // A fixed seed gives the same texture on every run; the tests use different seeds (7, 99, 3)
    // to get unlike textures.
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> d(0, 255);
    std::vector<td_u8> t(static_cast<std::size_t>(size) * size);
    // 4 x 4 cells, so the pattern survives the filter's own scaling.
    for (int y = 0; y < size; y += 4) {
        for (int x = 0; x < size; x += 4) {
            auto v = static_cast<td_u8>(d(gen));
            // The inner bounds clip the last cells when size is not a multiple of 4, e.g. size 66
            // ends in cells 2 wide.
            for (int yy = y; yy < y + 4 && yy < size; ++yy) {
                for (int xx = x; xx < x + 4 && xx < size; ++xx) t[yy * size + xx] = v;
            }
        }
    }
    return t;
}

// Clears the whole luma plane to 128 first so the previous position leaves no trace, then copies
// the texture row by row with its top-left at (x0, y0); chroma is left as is and nothing is
// clipped, so callers keep x0 + size <= kW and y0 + size <= kH.
void paint(frame& f, const std::vector<td_u8>& tex, int size, int x0, int y0) {
    std::memset(f.luma(), 128, kW * kH);
    for (int y = 0; y < size; ++y) std::memcpy(f.luma() + (y0 + y) * kW + x0, &tex[y * size], size);
}

// Each test gets a one-object list plus a Gaussian peak, two cosine windows and a scratch buffer,
// all carved from one MMZ block.
class KcfTest : public MpiTest {
protected:
    void SetUp() override {
        MpiTest::SetUp();
        start_media();
        // The list size is queried first because the list occupies offset 0 of the block and every
        // other buffer is placed after it.
        ASSERT_EQ(ss_mpi_ive_kcf_get_mem_size(1, &list_size), TD_SUCCESS);
        // One block holds five back-to-back ranges (list, peak, cos_x, cos_y, tmp_buf); the sizes
        // in this sum must match the offsets used just below.
        block = std::make_unique<mmz>(list_size + 455680 + 832 * 2 + 47616);
        list_mem = block->info(0, list_size);
        peak = block->info(list_size, 455680);
        cos_x = block->info(list_size + 455680, 832);
        cos_y = block->info(list_size + 455680 + 832, 832);
        ctrl.tmp_buf = block->info(list_size + 455680 + 832 * 2, 47616);
        ctrl.interp_factor = 393;
        ctrl.lambda = 6;
        ctrl.sigma = 819;
        ctrl.norm_trunc_alfa = 102;
        ctrl.resp_threshold = 32;
        // Capacity 1: once one object is trained or tracked, further training fails until that
        // object is freed.
        ASSERT_EQ(ss_mpi_ive_kcf_create_obj_list(&list_mem, 1, &list), TD_SUCCESS);
        // The peak and the cosine windows are built once here and reused by every train() call.
        ASSERT_EQ(ss_mpi_ive_kcf_create_gauss_peak(kPadding, &peak), TD_SUCCESS);
        ASSERT_EQ(ss_mpi_ive_kcf_create_cos_win(&cos_x, &cos_y), TD_SUCCESS);
    }
    void TearDown() override {
        // The result is ignored: tests that already destroyed the list make this call return
        // OT_ERR_IVE_UNEXIST, and teardown must still proceed.
        ss_mpi_ive_kcf_destroy_obj_list(&list);
        // The block goes after the list, since the list lives inside it.
        block.reset();
        MpiTest::TearDown();
    }

    td_s32 train(int x, int y, td_u32 w, td_u32 h) {
        // Positions are passed in 1/256-pixel units, e.g. x = 60 becomes 15360; sizes stay in
        // pixels, and the trailing 0 is the region id.
        ot_ive_roi_info roi{{x * 256, y * 256, w, h}, 0};
        return ss_mpi_ive_kcf_get_train_obj(kPadding, &roi, 1, &cos_x, &cos_y, &peak, &list);
    }
    td_s32 proc(frame& f) {
        ot_ive_handle h = -1;
        return ss_mpi_ive_kcf_proc(&h, &f.img, &list, &ctrl, TD_TRUE);
    }
    // The tracked boxes (count, first box).
    td_u32 boxes(ot_ive_kcf_bbox* out) {
        ot_ive_kcf_bbox_ctrl bc{1, 0};
        // Starts at 99, a value no one-object list can report, so an untouched count stands out.
        td_u32 n = 99;
        EXPECT_EQ(ss_mpi_ive_kcf_get_obj_bbox(&list, out, &n, &bc), TD_SUCCESS);
        return n;
    }

    td_u32 list_size = 0;
    std::unique_ptr<mmz> block;
    ot_svp_mem_info list_mem{}, peak{}, cos_x{}, cos_y{};
    ot_ive_kcf_proc_ctrl ctrl{};
    ot_ive_kcf_obj_list list{};
};

}  // namespace

TEST_F(KcfTest, FollowsAMovingTextureAndLosesItWhenItVanishes) {
    constexpr int kSize = 64;
    const auto tex = texture(kSize, 7);
    // What takes the texture's place: the plain background, or another
    // texture.
    const std::vector<td_u8> plain(kSize * kSize, 128);
    const std::vector<td_u8> other = texture(kSize, 99);
    // The whole train, track and lose sequence runs twice on the fixture's one list; the second
    // round can train only because the first freed its object.
    for (const auto* gone : {&plain, &other}) {
        SCOPED_TRACE(gone == &plain ? "plain background" : "another texture");
        frame f;
        int x = 60, y = 50;
        paint(f, tex, kSize, x, y);
        // Training takes the list's only free slot and marks the object as trained.
        ASSERT_EQ(train(x, y, kSize, kSize), TD_SUCCESS);
        EXPECT_EQ(list.train_obj_num, 1U);
        EXPECT_EQ(list.free_obj_num, 0U);
        // The first proc turns the trained object into a tracked one.
        ASSERT_EQ(proc(f), TD_SUCCESS);
        EXPECT_EQ(list.track_obj_num, 1U);
        EXPECT_EQ(list.train_obj_num, 0U);

        ot_ive_kcf_bbox b{};
        // 30 steps of 4 right and 2 down end at (180, 110), so the 64-pixel texture still fits
        // inside the 320 x 240 frame (244, 174).
        for (int i = 0; i < 30; ++i) {
            x += 4;
            y += 2;
            paint(f, tex, kSize, x, y);
            ASSERT_EQ(proc(f), TD_SUCCESS) << "frame " << i;
            ASSERT_EQ(boxes(&b), 1U) << "frame " << i;
            EXPECT_TRUE(b.is_track_ok);
            // Box positions come back in 1/256 pixels and must stay within 3 pixels of the painted
            // position.
            EXPECT_NEAR(b.roi_info.roi.x / 256, x, 3) << "frame " << i;
            EXPECT_NEAR(b.roi_info.roi.y / 256, y, 3) << "frame " << i;
            EXPECT_EQ(b.roi_info.roi.width, static_cast<td_u32>(kSize));
            // x stays a whole multiple of 256, i.e. a whole-pixel position.
            EXPECT_EQ(b.roi_info.roi.x % 256, 0);
        }

        // The texture vanishes: lost within two frames.
        int lost_after = 0;
        // Feeds at most two frames without the texture and stops early once nothing is tracked;
        // lost_after records how many were fed, for the failure message.
        for (int i = 1; i <= 2 && list.track_obj_num != 0; ++i) {
            paint(f, *gone, kSize, x, y);
            ASSERT_EQ(proc(f), TD_SUCCESS);
            lost_after = i;
        }
        EXPECT_EQ(list.track_obj_num, 0U) << "still tracked after " << lost_after << " frames";
        // The lost object goes back to the free count, so no box is reported.
        EXPECT_EQ(list.free_obj_num, 1U);
        EXPECT_EQ(boxes(&b), 0U);
        // The next round trains the freed object again.
    }
}

// Each dimension is checked on its own: a width of 26 fails low even with height 100, and a height
// of 684 fails high with width 100.
TEST_F(KcfTest, CountAndPaddedSizeChecks) {
    struct {
        int x, y;
        td_u32 w, h;
        td_s32 want;
    } cases[] = {
        {10, 10, 26, 100, OT_ERR_IVE_ILLEGAL_PARAM},   // 26 x 1.5 = 39 < 40
        {10, 10, 28, 28, TD_SUCCESS},                   // 42
        {10, 10, 682, 100, TD_SUCCESS},                 // 1023
        {10, 10, 100, 684, OT_ERR_IVE_ILLEGAL_PARAM},   // 1026 > 1024
        {-1, 10, 100, 100, OT_ERR_IVE_ILLEGAL_PARAM},   // left of the frame
    };
    for (const auto& c : cases) {
        td_s32 r = train(c.x, c.y, c.w, c.h);
        EXPECT_EQ(r, c.want) << c.w << "x" << c.h << " at " << c.x;
        // On success the single slot is taken, so the list is rebuilt to give the next case a free
        // slot.
        if (r == TD_SUCCESS) {
            // The one object is taken: a second region does not fit.
            EXPECT_EQ(train(c.x, c.y, 100, 100), OT_ERR_IVE_ILLEGAL_PARAM);
            ASSERT_EQ(ss_mpi_ive_kcf_destroy_obj_list(&list), TD_SUCCESS);
            ASSERT_EQ(ss_mpi_ive_kcf_create_obj_list(&list_mem, 1, &list), TD_SUCCESS);
        }
    }
    // Two zeroed regions; counts 0 and 65 are both rejected, the same bounds get_mem_size applies
    // below, where 64 is accepted.
    ot_ive_roi_info rois[2]{};
    EXPECT_EQ(ss_mpi_ive_kcf_get_train_obj(kPadding, rois, 0, &cos_x, &cos_y, &peak, &list),
              OT_ERR_IVE_ILLEGAL_PARAM);
    EXPECT_EQ(ss_mpi_ive_kcf_get_train_obj(kPadding, rois, 65, &cos_x, &cos_y, &peak, &list),
              OT_ERR_IVE_ILLEGAL_PARAM);

    td_u32 size = 0;
    EXPECT_EQ(ss_mpi_ive_kcf_get_mem_size(0, &size), OT_ERR_IVE_ILLEGAL_PARAM);
    EXPECT_EQ(ss_mpi_ive_kcf_get_mem_size(65, &size), OT_ERR_IVE_ILLEGAL_PARAM);
    ASSERT_EQ(ss_mpi_ive_kcf_get_mem_size(64, &size), TD_SUCCESS);
    // A 64-object list needs more memory than the fixture's one-object list.
    EXPECT_GT(size, list_size);
    // A list needs its memory size, and one list per memory.
    ot_ive_kcf_obj_list other{};
    // Memory sized for one object is refused for two, and memory already backing a list is refused
    // for a second one.
    EXPECT_EQ(ss_mpi_ive_kcf_create_obj_list(&list_mem, 2, &other), OT_ERR_IVE_ILLEGAL_PARAM);
    EXPECT_EQ(ss_mpi_ive_kcf_create_obj_list(&list_mem, 1, &other), OT_ERR_IVE_EXIST);
    // A copy of cos_x's descriptor, whose range is too small for a peak; cos_x itself is left
    // untouched.
    ot_svp_mem_info small = cos_x;
    EXPECT_EQ(ss_mpi_ive_kcf_create_gauss_peak(kPadding, &small), OT_ERR_IVE_ILLEGAL_PARAM);

    // The list is a module object until destroyed.
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 1U);
    ASSERT_EQ(ss_mpi_ive_kcf_destroy_obj_list(&list), TD_SUCCESS);
    EXPECT_EQ(ss_mpi_test::leaks().module_objects, 0U);
    // A second destroy reports UNEXIST, as does proc on the destroyed list; TearDown's own destroy
    // then gets the same status and ignores it.
    EXPECT_EQ(ss_mpi_ive_kcf_destroy_obj_list(&list), OT_ERR_IVE_UNEXIST);
    frame f;
    EXPECT_EQ(proc(f), OT_ERR_IVE_UNEXIST);
}

TEST_F(KcfTest, UpdateMovesTheObjectForTheNextFrame) {
    constexpr int kSize = 64;
    const auto tex = texture(kSize, 3);
    frame f;
    paint(f, tex, kSize, 40, 40);
    ASSERT_EQ(train(40, 40, kSize, kSize), TD_SUCCESS);
    ASSERT_EQ(proc(f), TD_SUCCESS);
    ot_ive_kcf_bbox b{};
    ASSERT_EQ(boxes(&b), 1U);
    // The texture jumps far away; the object is put there by hand.
    paint(f, tex, kSize, 200, 150);
    // The new position in 1/256 pixels, far from where the tracker last saw the texture.
    b.roi_info.roi = {200 * 256, 150 * 256, kSize, kSize};
    ASSERT_EQ(ss_mpi_ive_kcf_obj_update(&list, &b, 1), TD_SUCCESS);
    ASSERT_EQ(proc(f), TD_SUCCESS);
    ASSERT_EQ(proc(f), TD_SUCCESS);
    ASSERT_EQ(boxes(&b), 1U);
    EXPECT_NEAR(b.roi_info.roi.x / 256, 200, 3);
    EXPECT_NEAR(b.roi_info.roi.y / 256, 150, 3);
    // Only tracked objects can be moved.
    b.roi_info.roi_id = 5;
    EXPECT_EQ(ss_mpi_ive_kcf_obj_update(&list, &b, 1), OT_ERR_IVE_UNEXIST);
}

TEST_F(KcfTest, TheFiltersExceptionsBecomeStatuses) {
    // A region far outside a small frame makes the filter throw.
    frame f;
    // Only the declared size shrinks to 16 x 16; the buffer keeps its 320 x 240 bytes.
    f.img.width = f.img.height = 16;
    f.img.stride[0] = f.img.stride[1] = 16;
    // Training does not look at the frame, so a region at pixel (5000, 5000) is accepted here.
    ASSERT_EQ(train(5000, 5000, 600, 600), TD_SUCCESS);
    // The proc failure is reported as a status, and the object goes back to free instead of being
    // tracked.
    EXPECT_EQ(proc(f), OT_ERR_IVE_ILLEGAL_PARAM);
    EXPECT_EQ(list.track_obj_num, 0U);
    EXPECT_EQ(list.free_obj_num, 1U);
}

TEST_F(KcfTest, QueryBusyComesFromFaultInjection) {
    // Arms ss_mpi_ive_query to return OT_ERR_IVE_BUSY for three calls; the fourth call is no
    // longer affected.
    fail("ss_mpi_ive_query", OT_ERR_IVE_BUSY, {}, 3);
    td_bool done = TD_FALSE;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ss_mpi_ive_query(0, &done, TD_TRUE), OT_ERR_IVE_BUSY);
    EXPECT_NE(ss_mpi_ive_query(0, &done, TD_TRUE), OT_ERR_IVE_BUSY);
}
