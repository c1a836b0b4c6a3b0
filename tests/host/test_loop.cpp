// The loop: start-up, frames taken once and only the newest, the two modes, the
// frame dispatch, and sleeping when there is nothing to do.
#include "app_fixture.h"
#include "acquisition_state.h"
#include "big_endian.h"
#include "usart1_tx_dma.h"

namespace apptest {
namespace {

class Loop : public Board {
 protected:
  // One pass with a request for `type` pending; the values of the data frame it sent.
  std::vector<std::uint16_t> request_frame(std::uint8_t type) {
    let_transmission_finish();
    hw().host_transfers.clear();
    Send_Data_Type = static_cast<std::uint8_t>(type | SEND_REQUEST_BIT);
    pass();
    hw().finish_host_transfer();
    if (hw().host_transfers.size() != 1) return {};
    auto reply = decode(hw().host_transfers[0].bytes);
    hw().host_transfers.clear();
    if (!reply || reply->command != CMD_REQUEST_FRAME) return {};
    return values_of(reply->payload);
  }
};

TEST_F(Loop, StartUpLeavesEverythingReady) {
  mymain_startup();
  EXPECT_EQ((SCB->AIRCR & SCB_AIRCR_PRIGROUP) >> SCB_AIRCR_PRIGROUP_Pos, 2u);
  EXPECT_EQ(huart1.RxState, HAL_UART_STATE_BUSY_RX);
  EXPECT_EQ(huart1.hdmatx, &g_dma_handle);
  EXPECT_EQ(g_dma_handle.Instance, DMA2_Stream7);
  EXPECT_EQ(g_dma_handle.Init.Request, 42u);
  EXPECT_EQ(g_dma_handle.Init.Direction, DMA_MEMORY_TO_PERIPH);
  EXPECT_EQ(g_dma_handle.Init.MemInc, DMA_MINC_ENABLE);
  EXPECT_EQ(g_dma_handle.Init.PeriphInc, DMA_PINC_DISABLE);
  // No behaviour on the board shows these: the stream is alone on DMA2, its interrupt
  // (the one user of the parent link) is off, and through the FIFO the same requests
  // would move the same bytes.
  EXPECT_EQ(g_dma_handle.Parent, &huart1);
  EXPECT_EQ(g_dma_handle.Init.Priority, DMA_PRIORITY_MEDIUM);
  EXPECT_EQ(g_dma_handle.Init.FIFOMode, DMA_FIFOMODE_DISABLE);
  EXPECT_NE(RCC->AHB1ENR & RCC_AHB1ENR_DMA2EN, 0u);
  EXPECT_NE(TIM5->CR1 & TIM_CR1_CEN, 0u) << "microsecond timer running";
  EXPECT_TRUE(hw().is_output(GPIOD, GPIO_PIN_0));
  EXPECT_FALSE(hw().output_latch(GPIOD, GPIO_PIN_1));
  EXPECT_EQ(huart2.RxState, HAL_UART_STATE_BUSY_RX);
  EXPECT_EQ(thermometer.conversions, 1u);
  // The module is told the time that the get-time reply reports.
  ASSERT_EQ(hw().sensor_commands.size(), 1u);
  EXPECT_EQ(hw().sensor_commands[0].bytes, (Bytes{0x00, 0x00, 0x4E, 0x20}));
  EXPECT_EQ(shutter_time, 20u);
  EXPECT_EQ(mode, MODE_MEASURE);
  EXPECT_EQ(Send_Data_Type, 0);
  EXPECT_EQ(Target_Average_Times, 1);
}

TEST_F(Loop, BeforeTheFirstFrameEveryTypeIsZeros) {
  start();
  for (std::uint8_t type = 0; type <= 4; ++type) {
    EXPECT_EQ(request_frame(type), std::vector<std::uint16_t>(PIXEL_COUNT, 0)) << int(type);
  }
}

TEST_F(Loop, EachTypeSendsItsBuffer) {
  start();
  Target_Average_Times = 2;
  sensor_sends_frame(sensor_frame_of([](std::size_t n) { return n == 257 ? std::uint16_t(1000) : std::uint16_t(0); }));
  pass();
  sensor_sends_frame(flat_sensor_frame(0));
  pass();
  const auto raw = request_frame(DATA_TYPE_RAW);
  const auto average = request_frame(DATA_TYPE_AVERAGE);
  const auto raw_smoothed = request_frame(DATA_TYPE_RAW_SMOOTHED);
  const auto average_smoothed = request_frame(DATA_TYPE_AVERAGE_SMOOTHED);
  const auto moving = request_frame(DATA_TYPE_MOVING_AVERAGE);
  ASSERT_EQ(raw.size(), PIXEL_COUNT);
  EXPECT_EQ(raw[257], 0);
  EXPECT_EQ(average[257], 500);
  EXPECT_EQ(raw_smoothed[257], 0);
  EXPECT_EQ(average_smoothed[255], 60);
  EXPECT_EQ(average_smoothed[257], 146);
  EXPECT_EQ(moving[257], 100);
}

// The smoothed frame is computed when a frame is taken and kept for the requests that
// follow; each request must still get the smoothing of the buffer as it is then.
TEST_F(Loop, SmoothedTypesAlwaysCarryTheSmoothingOfTheBufferAsItIsNow) {
  const auto spike_at = [](std::size_t at, std::uint16_t height) {
    return sensor_frame_of([=](std::size_t n) { return n == at ? height : std::uint16_t(0); });
  };
  start();
  Target_Average_Times = 4;
  Send_Data_Type = DATA_TYPE_RAW_SMOOTHED;
  sensor_sends_frame(spike_at(100, 1000));
  pass();
  EXPECT_EQ(request_frame(DATA_TYPE_RAW_SMOOTHED)[100], 292) << "smoothed when taken";
  EXPECT_EQ(request_frame(DATA_TYPE_RAW_SMOOTHED)[100], 292) << "asked again, nothing new";

  sensor_sends_frame(spike_at(200, 2000));  // taken in the request's own pass
  auto raw_smoothed = request_frame(DATA_TYPE_RAW_SMOOTHED);
  EXPECT_EQ(raw_smoothed[100], 0);
  EXPECT_EQ(raw_smoothed[200], 584);

  // The average of the two frames, although the smoothed buffer held the raw frame.
  auto average_smoothed = request_frame(DATA_TYPE_AVERAGE_SMOOTHED);
  EXPECT_EQ(average_smoothed[100], 146);
  EXPECT_EQ(average_smoothed[200], 292);
  EXPECT_EQ(request_frame(DATA_TYPE_RAW_SMOOTHED)[200], 584) << "and back to the raw frame";

  // A frame that restarts the block leaves the average as it was; the next one changes it.
  Target_Average_Times = 2;
  sensor_sends_frame(spike_at(300, 1000));
  EXPECT_EQ(request_frame(DATA_TYPE_AVERAGE_SMOOTHED), average_smoothed);
  sensor_sends_frame(spike_at(400, 1000));
  average_smoothed = request_frame(DATA_TYPE_AVERAGE_SMOOTHED);
  EXPECT_EQ(average_smoothed[400], 292);
  EXPECT_EQ(average_smoothed[200], 0);
}

TEST_F(Loop, FrameIsTakenOnceAndOnlyTheNewest) {
  start();
  Target_Average_Times = 255;
  sensor_sends_frame(flat_sensor_frame(100));
  sensor_sends_frame(flat_sensor_frame(200));
  sensor_sends_frame(flat_sensor_frame(300));
  pass(5);
  EXPECT_EQ(Last_Receive_Data_Count, 3u);
  EXPECT_EQ(Average_Buffer[0], 300) << "one frame entered, the newest";
  EXPECT_EQ(Moving_Average_Buffer[0], 30);
  sensor_sends_frame(flat_sensor_frame(100));
  pass(3);
  EXPECT_EQ(Average_Buffer[0], 200);
  EXPECT_EQ(Moving_Average_Buffer[0], 40);
}

TEST_F(Loop, CounterWrapIsANewFrame) {
  start();
  Receive_Data_Count = 0xFFFFFFFFu;
  Last_Receive_Data_Count = 0xFFFFFFFFu;
  pass();
  EXPECT_EQ(Moving_Average_Buffer[0], 0);
  sensor_sends_frame(flat_sensor_frame(1000));
  pass();
  EXPECT_EQ(Last_Receive_Data_Count, 0u);
  EXPECT_EQ(Moving_Average_Buffer[0], 100);
}

TEST_F(Loop, RequestForAnUnknownTypeIsConsumedSilently) {
  start();
  EXPECT_TRUE(request_frame(7).empty());
  EXPECT_EQ(Send_Data_Type, 7);
  host_sends(CMD_GET_DATA_TYPE, {0x00});
  pass();
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].payload, (Bytes{0x07}));
}

TEST_F(Loop, RequestIsServedAfterThePassesNewFrameEnteredTheAverage) {
  start();
  Send_Data_Type = DATA_TYPE_AVERAGE;
  sensor_sends_frame(flat_sensor_frame(4321));
  host_sends(CMD_REQUEST_FRAME, {0x00});
  pass();
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(values_of(r[0].payload)[0], 4321);
}

TEST_F(Loop, StartAdjustmentStillFinishesTheMeasurementPass) {
  start();
  sensor_sends_frame(flat_sensor_frame(50000));
  host_sends(CMD_START_EXPOSURE_ADJUST, {0x5A});
  pass();
  EXPECT_EQ(mode, MODE_EXPOSURE_ADJUST);
  EXPECT_EQ(Average_Buffer[0], 50000) << "that pass's frame entered the averages";
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].payload, (Bytes{0x5A}));
}

TEST_F(Loop, AdjustmentPassesServeNoRequestUntilTheAdjustmentEnds) {
  start();
  mode = MODE_EXPOSURE_ADJUST;
  host_sends(CMD_REQUEST_FRAME, {0x00});
  pass(3);
  EXPECT_TRUE(replies().empty());
  EXPECT_NE(Send_Data_Type & SEND_REQUEST_BIT, 0);
  // A frame in the window ends the adjustment: 0, shutter_time kept, measurement in the same pass.
  sensor_sends_frame(flat_sensor_frame(57000));
  pass();
  EXPECT_EQ(mode, MODE_MEASURE);
  EXPECT_EQ(shutter_time, 20u);
  EXPECT_TRUE(hw().sensor_commands.empty());
  pass();
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].command, CMD_REQUEST_FRAME);
  EXPECT_EQ(values_of(r[0].payload)[0], 57000) << "the frame the adjustment took";
}

TEST_F(Loop, SetDataTypeWithoutTheBitCancelsARequestMadeDuringAdjustment) {
  start();
  mode = MODE_EXPOSURE_ADJUST;
  host_sends(CMD_REQUEST_FRAME, {0x00});
  pass();
  host_sends(CMD_SET_DATA_TYPE, {0x01, 0, 0, 0, 1});
  pass();
  replies();
  sensor_sends_frame(flat_sensor_frame(57000));
  pass(2);
  EXPECT_TRUE(replies().empty());
}

TEST_F(Loop, AdjustmentStepStoresTheTimeAndActsOnWhatCameCompleteDuringItsWait) {
  // Everything that came during the one-second wait was thrown away, so the host
  // could not end an adjustment, nor be answered, until it ended by itself.
  start();
  mode = MODE_EXPOSURE_ADJUST;
  const std::uint64_t t0 = hw().now_ns();
  hw().at_ns(t0 + 100 * host::NS_PER_MS, [this] { host_sends(CMD_GET_IDENTITY, {0x00}); });
  hw().at_ns(t0 + 300 * host::NS_PER_MS, [this] { host_sends(CMD_SET_INTEGRATION_TIME, {0, 0, 0, 5}); });
  hw().at_ns(t0 + 600 * host::NS_PER_MS, [this] { host_sends(CMD_GET_INTEGRATION_TIME, {0x00}); });
  hw().at_ns(t0 + 999 * host::NS_PER_MS, [this] { host_sends({0x55, 0xAA, 0x50}); });  // cut by the wait's end
  sensor_sends_frame(flat_sensor_frame(40000));
  pass();
  EXPECT_GE(hw().now_ns() - t0, 1000 * host::NS_PER_MS);
  auto r = replies();
  ASSERT_EQ(r.size(), 3u) << "each complete request answered before the next step";
  EXPECT_EQ(r[0].command, CMD_GET_IDENTITY);
  EXPECT_EQ(r[1].payload, (Bytes{0, 0, 0, 5}));
  EXPECT_EQ(r[2].payload, (Bytes{0, 0, 0, 5})) << "the set time is in force at once";
  EXPECT_EQ(shutter_time, 5u);
  EXPECT_EQ(mode, MODE_EXPOSURE_ADJUST);

  host_sends(Bytes{0x00, 0x01, 0x00, 0x00, 0x00});  // the cut frame's tail: noise now
  pass();
  EXPECT_TRUE(replies().empty()) << "the frame left incomplete by the wait is given up";

  // A time outside 11..99 ends the adjustment at the next step, which keeps it.
  hw().sensor_commands.clear();
  sensor_sends_frame(flat_sensor_frame(40000));
  pass();
  EXPECT_EQ(mode, MODE_MEASURE);
  EXPECT_EQ(shutter_time, 5u);
  EXPECT_TRUE(hw().sensor_commands.empty());
}

TEST_F(Loop, AStepWithoutAWaitThrowsAwayNoRequest) {
  // A step that found the frame in the window still emptied the reception: requests
  // sent back to back were lost behind the one the pass acted on.
  start();
  mode = MODE_EXPOSURE_ADJUST;
  for (int i = 0; i < 5; ++i) host_sends(CMD_GET_INTEGRATION_TIME, {0x00});
  sensor_sends_frame(flat_sensor_frame(57000));
  pass(6);
  EXPECT_EQ(mode, MODE_MEASURE);
  EXPECT_EQ(replies().size(), 5u);
}

TEST_F(Loop, AStartCommandDuringTheLastStepsWaitStartsAFreshAdjustment) {
  start();
  mode = MODE_EXPOSURE_ADJUST;
  sensor_sends_frame(flat_sensor_frame(52000));  // below the window: 20 -> 23 ms
  pass();
  ASSERT_EQ(shutter_time, 23u);
  hw().at_ns(hw().now_ns() + 500 * host::NS_PER_MS, [this] { host_sends(CMD_START_EXPOSURE_ADJUST, {0x00}); });
  sensor_sends_frame(flat_sensor_frame(65000));  // above it: back to the 20 ms tried before, and the end
  pass();
  ASSERT_EQ(shutter_time, 20u);
  EXPECT_EQ(mode, MODE_EXPOSURE_ADJUST) << "the start command acted on after the wait";
  hw().sensor_commands.clear();
  sensor_sends_frame(flat_sensor_frame(52000));
  pass();
  EXPECT_EQ(shutter_time, 23u) << "the times of the adjustment before are forgotten";
  EXPECT_EQ(hw().sensor_commands.size(), 1u);
}

TEST_F(Loop, AdjustmentWithoutSensorFramesEndsAfterTwoSecondsKeepingItsTime) {
  // With the sensor silent the instrument stayed in adjustment for good, and never
  // served a frame again.
  start();
  host_sends(CMD_START_EXPOSURE_ADJUST, {0x00});
  pass();
  host_sends(CMD_REQUEST_FRAME_WITH_STATE, {0x00});
  const std::uint64_t t0 = hw().now_ns();
  while (mode == MODE_EXPOSURE_ADJUST && hw().now_ns() - t0 < 3000 * host::NS_PER_MS) pass();
  const std::uint64_t ended = hw().now_ns() - t0;
  EXPECT_GE(ended, 2000 * host::NS_PER_MS);
  EXPECT_LE(ended, 2010 * host::NS_PER_MS);
  EXPECT_EQ(shutter_time, 20u);
  pass();
  auto r = replies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].command, CMD_REQUEST_FRAME_WITH_STATE);
  EXPECT_EQ(r[1].payload[2], STATE_MODE_MEASURING);
  EXPECT_EQ(get_be32(r[1].payload.data() + 16), 20u) << "integration time kept";
  EXPECT_EQ(get_be32(r[1].payload.data() + 20), 0u) << "no frame received";
}

TEST_F(Loop, SilentSensorBoundCountsFromTheEndOfTheLastStep) {
  start();
  mode = MODE_EXPOSURE_ADJUST;
  sensor_sends_frame(flat_sensor_frame(40000));
  pass();  // a step: 1 s wait, then the sensor falls silent
  ASSERT_EQ(mode, MODE_EXPOSURE_ADJUST);
  const std::uint64_t step_end = hw().now_ns();
  while (mode == MODE_EXPOSURE_ADJUST && hw().now_ns() - step_end < 3000 * host::NS_PER_MS) pass();
  EXPECT_GE(hw().now_ns() - step_end, 2000 * host::NS_PER_MS);
  EXPECT_LE(hw().now_ns() - step_end, 2010 * host::NS_PER_MS);
  EXPECT_EQ(shutter_time, 30u);
}

TEST_F(Loop, AdjustmentFromADimFrameEndsAtTheLongestTimeInRange) {
  // A dim frame sent the time to 589 ms (20 x 58981 / 2000) and ended the adjustment there.
  start();
  mode = MODE_EXPOSURE_ADJUST;
  sensor_sends_frame(flat_sensor_frame(2000));
  pass();
  EXPECT_EQ(shutter_time, 99u);
  EXPECT_EQ(mode, MODE_EXPOSURE_ADJUST);
  hw().sensor_commands.clear();
  sensor_sends_frame(flat_sensor_frame(2000));
  pass();
  EXPECT_EQ(mode, MODE_MEASURE);
  EXPECT_EQ(shutter_time, 99u);
  EXPECT_TRUE(hw().sensor_commands.empty()) << "no step that cannot change the time";
}

// --- One consistent frame a pass ---------------------------------------------

TEST_F(Loop, CopyIsRepeatedWhenACompletionFallsIntoIt) {
  // A completion in the middle of the copy must not leave a frame mixed of two.
  start();
  sensor_sends_frame(flat_sensor_frame(1111));
  std::array<std::uint16_t, PIXEL_COUNT> copy{};
  int copies = 0;
  const std::uint32_t count = copy_while_count_moves(std::atomic_ref(Receive_Data_Count), [&] {
    ++copies;
    std::copy_n(Receive_Data_Buffer().begin(), PIXEL_COUNT / 2, copy.begin());
    if (copies == 1) sensor_sends_frame(flat_sensor_frame(2222));  // lands between the two halves
    std::copy(Receive_Data_Buffer().begin() + PIXEL_COUNT / 2, Receive_Data_Buffer().begin() + SENSOR_FRAME_VALUES,
              copy.begin() + PIXEL_COUNT / 2);
  });
  EXPECT_EQ(copies, 2);
  EXPECT_EQ(count, 2u);
  for (std::size_t i = 0; i < SENSOR_FRAME_VALUES; ++i) ASSERT_EQ(copy[i], 2222) << i;
}

TEST_F(Loop, PayloadIsTheFrameTakenNotOneArrivingWhileTheTransmitterWaits) {
  // The payload, the averages and the step all use the frame the pass took.
  start();
  host_sends(CMD_REQUEST_FRAME, {0x00});
  pass();  // a data frame is now on the line for 11 ms
  sensor_sends_frame(flat_sensor_frame(1000));
  hw().at_ns(hw().now_ns() + 2 * host::NS_PER_MS, [this] { sensor_sends_frame(flat_sensor_frame(2000)); });
  host_sends(CMD_REQUEST_FRAME, {0x00});
  pass();
  hw().finish_host_transfer();
  ASSERT_EQ(hw().host_transfers.size(), 2u);
  auto reply = decode(hw().host_transfers[1].bytes);
  ASSERT_TRUE(reply.has_value());
  const auto values = values_of(reply->payload);
  for (std::size_t i = 0; i < SENSOR_FRAME_VALUES; ++i) ASSERT_EQ(values[i], 1000) << i;
  EXPECT_EQ(Moving_Average_Buffer[0], 100);
  EXPECT_EQ(Receive_Data_Count, 2u);
}

// --- sleeping -----------------------------------------------------------------

TEST_F(Loop, IdlePassSleepsAndAPassWithWorkDoesNot) {
  start();
  hw().sleeps = 0;
  pass();
  EXPECT_EQ(hw().sleeps, 1u);

  sensor_sends_frame(flat_sensor_frame(1));
  hw().sleeps = 0;
  pass();
  EXPECT_EQ(hw().sleeps, 0u);

  host_sends({0x55, 0xAA, 0x50});
  pass();
  EXPECT_EQ(hw().sleeps, 1u) << "a frame still arriving: wait for its next byte";

  mode = MODE_EXPOSURE_ADJUST;
  Send_Data_Type = SEND_REQUEST_BIT;
  pass();
  EXPECT_EQ(hw().sleeps, 2u) << "a request waits for the measurement mode: nothing to do now";
}

}  // namespace
}  // namespace apptest
