// Our vendor layer: the handle types, constants and operations that the
// firmware calls. On the chip it is implemented on the registers
// (Drivers/hal/src); host tests link a stand-in with the same interface.
//
// Results: HAL_OK 0, HAL_ERROR 1, HAL_BUSY 2, HAL_TIMEOUT 3.
#pragma once

#include <cstdint>

#include "stm32h750_registers.h"

extern "C" {

// ---------------------------------------------------------------------------
// Common
// ---------------------------------------------------------------------------
enum HAL_StatusTypeDef : std::uint32_t {
  HAL_OK = 0,
  HAL_ERROR = 1,
  HAL_BUSY = 2,
  HAL_TIMEOUT = 3,
};

enum HAL_LockTypeDef : std::uint32_t {
  HAL_UNLOCKED = 0,
  HAL_LOCKED = 1,
};

inline constexpr std::uint32_t HAL_MAX_DELAY = 0xFFFFFFFFu;

// Core and bus clock in Hz; 64 MHz from reset, 480/240 MHz once the PLL runs.
extern std::uint32_t SystemCoreClock;
extern std::uint32_t SystemD2Clock;
// Right shift of a bus prescaler field value (D1CPRE, HPRE, DxPPRE).
extern const std::uint8_t D1CorePrescTable[16];

HAL_StatusTypeDef HAL_Init(void);
void HAL_MspInit(void);  // weak default; the board supplies its own
void HAL_IncTick(void);
std::uint32_t HAL_GetTick(void);
void HAL_Delay(std::uint32_t Delay);  // spins until the tick has advanced by Delay + 1
HAL_StatusTypeDef HAL_InitTick(std::uint32_t TickPriority);

// ---------------------------------------------------------------------------
// NVIC
// ---------------------------------------------------------------------------
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_4 = 3;  // 4 bits pre-emption, 0 bits sub-priority

void HAL_NVIC_SetPriorityGrouping(std::uint32_t PriorityGroup);
void HAL_NVIC_SetPriority(IRQn_Type IRQn, std::uint32_t PreemptPriority, std::uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);
// Clears the pending state of a device interrupt, enabled or not (one that is never
// taken pends again only after this).
void HAL_NVIC_ClearPendingIRQ(IRQn_Type IRQn);

// ---------------------------------------------------------------------------
// PWR and RCC
// ---------------------------------------------------------------------------
inline constexpr std::uint32_t PWR_LDO_SUPPLY = PWR_CR3_LDOEN;

HAL_StatusTypeDef HAL_PWREx_ConfigSupply(std::uint32_t SupplySource);

// Sleep until an interrupt (WFI): where the firmware has nothing to do until an
// interrupt changes something. Returns after that interrupt has been served.
// WFE clears the event register first (an event from before the call is ignored).
// WFE_NO_EVT_CLEAR keeps it: an exception taken, or with SEVONPEND an interrupt
// pended, since the event register was last cleared makes it return at once, so a
// caller that tests its condition and then sleeps cannot miss a wake-up that came
// in between. It may also return for an older event: callers test again.
inline constexpr std::uint32_t PWR_MAINREGULATOR_ON = 0;
inline constexpr std::uint8_t PWR_SLEEPENTRY_WFI = 1;
inline constexpr std::uint8_t PWR_SLEEPENTRY_WFE = 2;
inline constexpr std::uint8_t PWR_SLEEPENTRY_WFE_NO_EVT_CLEAR = 3;
void HAL_PWR_EnterSLEEPMode(std::uint32_t Regulator, std::uint8_t SLEEPEntry);
// SCB SEVONPEND: every interrupt that becomes pending, also one disabled at the
// NVIC, wakes a WFE.
void HAL_PWR_EnableSEVOnPend(void);

struct RCC_PLLInitTypeDef {
  std::uint32_t PLLState;
  std::uint32_t PLLSource;
  std::uint32_t PLLM;
  std::uint32_t PLLN;
  std::uint32_t PLLP;
  std::uint32_t PLLQ;
  std::uint32_t PLLR;
  std::uint32_t PLLRGE;
  std::uint32_t PLLVCOSEL;
  std::uint32_t PLLFRACN;
};

struct RCC_OscInitTypeDef {
  std::uint32_t OscillatorType;
  std::uint32_t HSEState;
  std::uint32_t LSEState;
  std::uint32_t HSIState;
  std::uint32_t HSICalibrationValue;
  std::uint32_t LSIState;
  std::uint32_t HSI48State;
  std::uint32_t CSIState;
  std::uint32_t CSICalibrationValue;
  RCC_PLLInitTypeDef PLL;
};

struct RCC_ClkInitTypeDef {
  std::uint32_t ClockType;
  std::uint32_t SYSCLKSource;
  std::uint32_t SYSCLKDivider;
  std::uint32_t AHBCLKDivider;
  std::uint32_t APB3CLKDivider;
  std::uint32_t APB1CLKDivider;
  std::uint32_t APB2CLKDivider;
  std::uint32_t APB4CLKDivider;
};

struct RCC_PeriphCLKInitTypeDef {
  std::uint64_t PeriphClockSelection;
  std::uint32_t Usart16ClockSelection;
  std::uint32_t Usart234578ClockSelection;
};

inline constexpr std::uint32_t RCC_OSCILLATORTYPE_NONE = 0x00;
inline constexpr std::uint32_t RCC_OSCILLATORTYPE_HSE = 0x01;
inline constexpr std::uint32_t RCC_OSCILLATORTYPE_HSI = 0x02;
inline constexpr std::uint32_t RCC_OSCILLATORTYPE_LSE = 0x04;
inline constexpr std::uint32_t RCC_OSCILLATORTYPE_LSI = 0x08;
inline constexpr std::uint32_t RCC_OSCILLATORTYPE_CSI = 0x10;
inline constexpr std::uint32_t RCC_OSCILLATORTYPE_HSI48 = 0x20;

inline constexpr std::uint32_t RCC_HSE_OFF = 0;
inline constexpr std::uint32_t RCC_HSE_ON = RCC_CR_HSEON;
inline constexpr std::uint32_t RCC_HSE_BYPASS = RCC_CR_HSEON | RCC_CR_HSEBYP;

inline constexpr std::uint32_t RCC_PLL_NONE = 0;
inline constexpr std::uint32_t RCC_PLL_OFF = 1;
inline constexpr std::uint32_t RCC_PLL_ON = 2;
inline constexpr std::uint32_t RCC_PLLSOURCE_HSI = RCC_PLLCKSELR_PLLSRC_HSI;
inline constexpr std::uint32_t RCC_PLLSOURCE_CSI = RCC_PLLCKSELR_PLLSRC_CSI;
inline constexpr std::uint32_t RCC_PLLSOURCE_HSE = RCC_PLLCKSELR_PLLSRC_HSE;
inline constexpr std::uint32_t RCC_PLL1VCIRANGE_2 = 2u << RCC_PLLCFGR_PLL1RGE_Pos;  // 4 to 8 MHz
inline constexpr std::uint32_t RCC_PLL1VCOWIDE = 0;

inline constexpr std::uint32_t RCC_CLOCKTYPE_SYSCLK = 0x01;
inline constexpr std::uint32_t RCC_CLOCKTYPE_HCLK = 0x02;
inline constexpr std::uint32_t RCC_CLOCKTYPE_D1PCLK1 = 0x04;  // APB3
inline constexpr std::uint32_t RCC_CLOCKTYPE_PCLK1 = 0x08;    // APB1
inline constexpr std::uint32_t RCC_CLOCKTYPE_PCLK2 = 0x10;    // APB2
inline constexpr std::uint32_t RCC_CLOCKTYPE_D3PCLK1 = 0x20;  // APB4

inline constexpr std::uint32_t RCC_SYSCLKSOURCE_HSI = RCC_CFGR_SW_HSI;
inline constexpr std::uint32_t RCC_SYSCLKSOURCE_CSI = RCC_CFGR_SW_CSI;
inline constexpr std::uint32_t RCC_SYSCLKSOURCE_HSE = RCC_CFGR_SW_HSE;
inline constexpr std::uint32_t RCC_SYSCLKSOURCE_PLLCLK = RCC_CFGR_SW_PLL1;

// Divider values are the register field values at their positions.
inline constexpr std::uint32_t RCC_SYSCLK_DIV1 = 0x000;   // D1CPRE
inline constexpr std::uint32_t RCC_HCLK_DIV1 = 0x000;     // HPRE
inline constexpr std::uint32_t RCC_HCLK_DIV2 = 0x008;
inline constexpr std::uint32_t RCC_APB3_DIV1 = 0x000;     // D1PPRE
inline constexpr std::uint32_t RCC_APB3_DIV2 = 0x040;
inline constexpr std::uint32_t RCC_APB1_DIV1 = 0x000;     // D2PPRE1
inline constexpr std::uint32_t RCC_APB1_DIV2 = 0x040;
inline constexpr std::uint32_t RCC_APB2_DIV1 = 0x000;     // D2PPRE2
inline constexpr std::uint32_t RCC_APB2_DIV2 = 0x400;
inline constexpr std::uint32_t RCC_APB4_DIV1 = 0x000;     // D3PPRE
inline constexpr std::uint32_t RCC_APB4_DIV2 = 0x040;

inline constexpr std::uint32_t FLASH_LATENCY_4 = 4;
inline constexpr std::uint32_t FLASH_LATENCY_7 = 7;

inline constexpr std::uint64_t RCC_PERIPHCLK_USART16 = 0x01;
inline constexpr std::uint64_t RCC_PERIPHCLK_USART234578 = 0x02;
inline constexpr std::uint32_t RCC_USART16CLKSOURCE_D2PCLK2 = 0;
inline constexpr std::uint32_t RCC_USART234578CLKSOURCE_D2PCLK1 = 0;

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct);
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, std::uint32_t FLatency);
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* PeriphClkInit);
// Clock frequencies in Hz, from the registers as they stand.
std::uint32_t HAL_RCC_GetSysClockFreq(void);
std::uint32_t HAL_RCC_GetHCLKFreq(void);   // AHB, as SystemD2Clock
std::uint32_t HAL_RCC_GetPCLK1Freq(void);  // APB1
std::uint32_t HAL_RCC_GetPCLK2Freq(void);  // APB2

// ---------------------------------------------------------------------------
// GPIO and EXTI
// ---------------------------------------------------------------------------
struct GPIO_InitTypeDef {
  std::uint32_t Pin;
  std::uint32_t Mode;
  std::uint32_t Pull;
  std::uint32_t Speed;
  std::uint32_t Alternate;
};

enum GPIO_PinState : std::uint32_t {
  GPIO_PIN_RESET = 0,
  GPIO_PIN_SET = 1,
};

inline constexpr std::uint16_t GPIO_PIN_0 = 0x0001;
inline constexpr std::uint16_t GPIO_PIN_1 = 0x0002;
inline constexpr std::uint16_t GPIO_PIN_2 = 0x0004;
inline constexpr std::uint16_t GPIO_PIN_3 = 0x0008;
inline constexpr std::uint16_t GPIO_PIN_9 = 0x0200;
inline constexpr std::uint16_t GPIO_PIN_10 = 0x0400;
inline constexpr std::uint16_t GPIO_PIN_14 = 0x4000;

// Mode: bits 1:0 the MODER value, bit 4 open drain, bit 16 EXTI interrupt,
// bit 17 EXTI event, bits 20/21 rising/falling trigger.
inline constexpr std::uint32_t GPIO_MODE_INPUT = 0x00000000;
inline constexpr std::uint32_t GPIO_MODE_OUTPUT_PP = 0x00000001;
inline constexpr std::uint32_t GPIO_MODE_AF_PP = 0x00000002;
inline constexpr std::uint32_t GPIO_MODE_ANALOG = 0x00000003;
inline constexpr std::uint32_t GPIO_MODE_OUTPUT_OD = 0x00000011;
inline constexpr std::uint32_t GPIO_MODE_AF_OD = 0x00000012;
inline constexpr std::uint32_t GPIO_MODE_IT_RISING = 0x00110000;
inline constexpr std::uint32_t GPIO_MODE_IT_FALLING = 0x00210000;
inline constexpr std::uint32_t GPIO_MODE_IT_RISING_FALLING = 0x00310000;

inline constexpr std::uint32_t GPIO_NOPULL = 0;
inline constexpr std::uint32_t GPIO_PULLUP = 1;
inline constexpr std::uint32_t GPIO_PULLDOWN = 2;

inline constexpr std::uint32_t GPIO_SPEED_FREQ_LOW = 0;
inline constexpr std::uint32_t GPIO_SPEED_FREQ_MEDIUM = 1;
inline constexpr std::uint32_t GPIO_SPEED_FREQ_HIGH = 2;
inline constexpr std::uint32_t GPIO_SPEED_FREQ_VERY_HIGH = 3;

inline constexpr std::uint32_t GPIO_AF2_TIM12 = 2;  // PB14's alternate function 2
inline constexpr std::uint32_t GPIO_AF7_USART1 = 7;
inline constexpr std::uint32_t GPIO_AF7_USART2 = 7;

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init);
void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin, GPIO_PinState PinState);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin);
void HAL_GPIO_EXTI_IRQHandler(std::uint16_t GPIO_Pin);  // clears the pending line, then the callback
void HAL_GPIO_EXTI_Callback(std::uint16_t GPIO_Pin);    // weak default

// ---------------------------------------------------------------------------
// DMA
// ---------------------------------------------------------------------------
struct DMA_InitTypeDef {
  std::uint32_t Request;  // DMAMUX1 request number
  std::uint32_t Direction;
  std::uint32_t PeriphInc;
  std::uint32_t MemInc;
  std::uint32_t PeriphDataAlignment;
  std::uint32_t MemDataAlignment;
  std::uint32_t Mode;
  std::uint32_t Priority;
  std::uint32_t FIFOMode;
  std::uint32_t FIFOThreshold;
  std::uint32_t MemBurst;
  std::uint32_t PeriphBurst;
};

enum HAL_DMA_StateTypeDef : std::uint32_t {
  HAL_DMA_STATE_RESET = 0,
  HAL_DMA_STATE_READY = 1,
  HAL_DMA_STATE_BUSY = 2,
  HAL_DMA_STATE_ERROR = 3,
  HAL_DMA_STATE_ABORT = 4,
};

inline constexpr std::uint32_t HAL_DMA_ERROR_NONE = 0;
inline constexpr std::uint32_t HAL_DMA_ERROR_TE = 1;  // transfer error
inline constexpr std::uint32_t HAL_DMA_ERROR_FE = 2;
inline constexpr std::uint32_t HAL_DMA_ERROR_DME = 4;
inline constexpr std::uint32_t HAL_DMA_ERROR_TIMEOUT = 0x20;  // the stream did not stop
inline constexpr std::uint32_t HAL_DMA_ERROR_PARAM = 0x40;

// Field values are the stream's CR/FCR bits at their positions.
inline constexpr std::uint32_t DMA_PERIPH_TO_MEMORY = 0;
inline constexpr std::uint32_t DMA_MEMORY_TO_PERIPH = 1u << DMA_SxCR_DIR_Pos;
inline constexpr std::uint32_t DMA_PINC_ENABLE = DMA_SxCR_PINC;
inline constexpr std::uint32_t DMA_PINC_DISABLE = 0;
inline constexpr std::uint32_t DMA_MINC_ENABLE = DMA_SxCR_MINC;
inline constexpr std::uint32_t DMA_MINC_DISABLE = 0;
inline constexpr std::uint32_t DMA_PDATAALIGN_BYTE = 0;
inline constexpr std::uint32_t DMA_MDATAALIGN_BYTE = 0;
inline constexpr std::uint32_t DMA_NORMAL = 0;
inline constexpr std::uint32_t DMA_CIRCULAR = DMA_SxCR_CIRC;
inline constexpr std::uint32_t DMA_PRIORITY_LOW = 0;
inline constexpr std::uint32_t DMA_PRIORITY_MEDIUM = 1u << DMA_SxCR_PL_Pos;
inline constexpr std::uint32_t DMA_PRIORITY_HIGH = 2u << DMA_SxCR_PL_Pos;
inline constexpr std::uint32_t DMA_FIFOMODE_DISABLE = 0;
inline constexpr std::uint32_t DMA_FIFOMODE_ENABLE = DMA_SxFCR_DMDIS;
inline constexpr std::uint32_t DMA_FIFO_THRESHOLD_FULL = 3u << DMA_SxFCR_FTH_Pos;
inline constexpr std::uint32_t DMA_MBURST_SINGLE = 0;
inline constexpr std::uint32_t DMA_PBURST_SINGLE = 0;

struct DMA_HandleTypeDef {
  DMA_Stream_TypeDef* Instance;
  DMA_InitTypeDef Init;
  HAL_LockTypeDef Lock;
  volatile HAL_DMA_StateTypeDef State;
  void* Parent;  // the UART handle that owns the stream
  void (*XferCpltCallback)(DMA_HandleTypeDef* hdma);
  void (*XferHalfCpltCallback)(DMA_HandleTypeDef* hdma);
  void (*XferErrorCallback)(DMA_HandleTypeDef* hdma);
  void (*XferAbortCallback)(DMA_HandleTypeDef* hdma);
  volatile std::uint32_t ErrorCode;
  // Where Instance sits, found by HAL_DMA_Init, so that the starts and the interrupt
  // of a stream need not look it up again (they do if Instance was changed since).
  const DMA_Stream_TypeDef* LocatedInstance;
  DMA_TypeDef* StreamController;
  std::uint32_t StreamIndex;
};

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma);
HAL_StatusTypeDef HAL_DMA_DeInit(DMA_HandleTypeDef* hdma);
// Starts a transfer of DataLength items with the transfer-complete and error
// interrupts (half-transfer too when XferHalfCpltCallback is set). Busy while
// the stream's previous transfer has not been ended (by its interrupt or Abort).
HAL_StatusTypeDef HAL_DMA_Start_IT(DMA_HandleTypeDef* hdma, std::uint32_t SrcAddress, std::uint32_t DstAddress,
                                   std::uint32_t DataLength);
// Stops the stream, clears its flags and makes the handle ready; no callback.
HAL_StatusTypeDef HAL_DMA_Abort(DMA_HandleTypeDef* hdma);
void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma);

// ---------------------------------------------------------------------------
// TIM
// ---------------------------------------------------------------------------
struct TIM_Base_InitTypeDef {
  std::uint32_t Prescaler;
  std::uint32_t CounterMode;
  std::uint32_t Period;
  std::uint32_t ClockDivision;
  std::uint32_t RepetitionCounter;
  std::uint32_t AutoReloadPreload;
};

enum HAL_TIM_StateTypeDef : std::uint32_t {
  HAL_TIM_STATE_RESET = 0,
  HAL_TIM_STATE_READY = 1,
  HAL_TIM_STATE_BUSY = 2,
};

struct TIM_HandleTypeDef {
  TIM_TypeDef* Instance;
  TIM_Base_InitTypeDef Init;
  HAL_LockTypeDef Lock;
  volatile HAL_TIM_StateTypeDef State;
};

struct TIM_ClockConfigTypeDef {
  std::uint32_t ClockSource;
  std::uint32_t ClockPolarity;
  std::uint32_t ClockPrescaler;
  std::uint32_t ClockFilter;
};

struct TIM_MasterConfigTypeDef {
  std::uint32_t MasterOutputTrigger;
  std::uint32_t MasterOutputTrigger2;
  std::uint32_t MasterSlaveMode;
};

inline constexpr std::uint32_t TIM_COUNTERMODE_UP = 0;
inline constexpr std::uint32_t TIM_CLOCKDIVISION_DIV1 = 0;
inline constexpr std::uint32_t TIM_AUTORELOAD_PRELOAD_DISABLE = 0;
inline constexpr std::uint32_t TIM_AUTORELOAD_PRELOAD_ENABLE = TIM_CR1_ARPE;
inline constexpr std::uint32_t TIM_CLOCKSOURCE_INTERNAL = 0x1000;
inline constexpr std::uint32_t TIM_TRGO_RESET = 0;
inline constexpr std::uint32_t TIM_TRGO2_RESET = 0;
inline constexpr std::uint32_t TIM_MASTERSLAVEMODE_DISABLE = 0;

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim);
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* htim);  // weak default
HAL_StatusTypeDef HAL_TIM_Base_Start(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_Base_Stop(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim, TIM_ClockConfigTypeDef* sClockSourceConfig);
HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        TIM_MasterConfigTypeDef* sMasterConfig);

// ---------------------------------------------------------------------------
// UART
// ---------------------------------------------------------------------------
struct UART_InitTypeDef {
  std::uint32_t BaudRate;
  std::uint32_t WordLength;
  std::uint32_t StopBits;
  std::uint32_t Parity;
  std::uint32_t Mode;
  std::uint32_t HwFlowCtl;
  std::uint32_t OverSampling;
  std::uint32_t OneBitSampling;
  std::uint32_t ClockPrescaler;
};

struct UART_AdvFeatureInitTypeDef {
  std::uint32_t AdvFeatureInit;  // UART_ADVFEATURE_NO_INIT: none of the advanced features
};

// Handle states: ready when idle; busy while the direction has work in hand.
enum HAL_UART_StateTypeDef : std::uint32_t {
  HAL_UART_STATE_RESET = 0x00,
  HAL_UART_STATE_READY = 0x20,
  HAL_UART_STATE_BUSY = 0x24,
  HAL_UART_STATE_BUSY_TX = 0x21,
  HAL_UART_STATE_BUSY_RX = 0x22,
  HAL_UART_STATE_ERROR = 0xE0,
};

inline constexpr std::uint32_t HAL_UART_ERROR_NONE = 0x00;
inline constexpr std::uint32_t HAL_UART_ERROR_PE = 0x01;
inline constexpr std::uint32_t HAL_UART_ERROR_NE = 0x02;
inline constexpr std::uint32_t HAL_UART_ERROR_FE = 0x04;
inline constexpr std::uint32_t HAL_UART_ERROR_ORE = 0x08;
inline constexpr std::uint32_t HAL_UART_ERROR_DMA = 0x10;

// How the reception in progress moves its bytes.
enum HAL_UART_ReceptionModeTypeDef : std::uint32_t {
  HAL_UART_RECEPTION_NONE = 0,
  HAL_UART_RECEPTION_IT = 1,   // one interrupt a byte (RXNE)
  HAL_UART_RECEPTION_DMA = 2,  // the receive stream (DMAR)
};

inline constexpr std::uint32_t UART_WORDLENGTH_8B = 0;
inline constexpr std::uint32_t UART_STOPBITS_1 = 0;
inline constexpr std::uint32_t UART_PARITY_NONE = 0;
inline constexpr std::uint32_t UART_PARITY_EVEN = USART_CR1_PCE;
inline constexpr std::uint32_t UART_PARITY_ODD = USART_CR1_PCE | USART_CR1_PS;
inline constexpr std::uint32_t UART_STOPBITS_2 = 2u << USART_CR2_STOP_Pos;
inline constexpr std::uint32_t UART_MODE_TX = USART_CR1_TE;
inline constexpr std::uint32_t UART_MODE_RX = USART_CR1_RE;
inline constexpr std::uint32_t UART_MODE_TX_RX = USART_CR1_TE | USART_CR1_RE;
inline constexpr std::uint32_t UART_HWCONTROL_NONE = 0;
inline constexpr std::uint32_t UART_HWCONTROL_RTS = USART_CR3_RTSE;
inline constexpr std::uint32_t UART_HWCONTROL_CTS = USART_CR3_CTSE;
inline constexpr std::uint32_t UART_HWCONTROL_RTS_CTS = USART_CR3_RTSE | USART_CR3_CTSE;
inline constexpr std::uint32_t UART_OVERSAMPLING_16 = 0;
inline constexpr std::uint32_t UART_OVERSAMPLING_8 = USART_CR1_OVER8;
inline constexpr std::uint32_t UART_ONE_BIT_SAMPLE_DISABLE = 0;
inline constexpr std::uint32_t UART_ONE_BIT_SAMPLE_ENABLE = USART_CR3_ONEBIT;
inline constexpr std::uint32_t UART_PRESCALER_DIV1 = 0;
inline constexpr std::uint32_t UART_ADVFEATURE_NO_INIT = 0;
inline constexpr std::uint32_t UART_TXFIFO_THRESHOLD_1_8 = 0;
inline constexpr std::uint32_t UART_RXFIFO_THRESHOLD_1_8 = 0;
inline constexpr std::uint32_t UART_FIFOMODE_DISABLE = 0;
inline constexpr std::uint32_t UART_FIFOMODE_ENABLE = USART_CR1_FIFOEN;

struct UART_HandleTypeDef {
  USART_TypeDef* Instance;
  UART_InitTypeDef Init;
  UART_AdvFeatureInitTypeDef AdvancedInit;
  const std::uint8_t* pTxBuffPtr;
  std::uint16_t TxXferSize;
  volatile std::uint16_t TxXferCount;
  std::uint8_t* pRxBuffPtr;
  std::uint16_t RxXferSize;
  volatile std::uint16_t RxXferCount;
  std::uint16_t Mask;  // data bits of RDR for the word length
  std::uint32_t FifoMode;
  DMA_HandleTypeDef* hdmatx;
  DMA_HandleTypeDef* hdmarx;
  HAL_LockTypeDef Lock;
  volatile HAL_UART_StateTypeDef gState;   // handle and transmit direction
  volatile HAL_UART_StateTypeDef RxState;  // receive direction
  volatile std::uint32_t ErrorCode;
  volatile HAL_UART_ReceptionModeTypeDef ReceptionMode;  // set while RxState is busy
};

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart);  // leaves the UART enabled
HAL_StatusTypeDef HAL_UARTEx_SetTxFifoThreshold(UART_HandleTypeDef* huart, std::uint32_t TxFifoThreshold);
HAL_StatusTypeDef HAL_UARTEx_SetRxFifoThreshold(UART_HandleTypeDef* huart, std::uint32_t RxFifoThreshold);
HAL_StatusTypeDef HAL_UARTEx_DisableFifoMode(UART_HandleTypeDef* huart);

// Busy unless reception is idle and the handle unlocked. After Size bytes the
// reception is idle again and HAL_UART_RxCpltCallback runs, so it may re-arm.
HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef* huart, std::uint8_t* pData, std::uint16_t Size);
HAL_StatusTypeDef HAL_UART_Receive_DMA(UART_HandleTypeDef* huart, std::uint8_t* pData, std::uint16_t Size);

// Polled; HAL_TIMEOUT when Timeout ticks (ms) pass first.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const std::uint8_t* pData, std::uint16_t Size,
                                    std::uint32_t Timeout);
// Starts and returns; the handle stays busy until HAL_UART_DMAStop.
HAL_StatusTypeDef HAL_UART_Transmit_DMA(UART_HandleTypeDef* huart, const std::uint8_t* pData, std::uint16_t Size);
// Ends both directions' DMA transfers and leaves the handle idle.
HAL_StatusTypeDef HAL_UART_DMAStop(UART_HandleTypeDef* huart);
// Ends a reception in progress (interrupt or DMA) and leaves it idle, without callbacks.
HAL_StatusTypeDef HAL_UART_AbortReceive(UART_HandleTypeDef* huart);
// Ends a transmission in progress (polled, interrupt or DMA) and leaves it idle, without callbacks.
HAL_StatusTypeDef HAL_UART_AbortTransmit(UART_HandleTypeDef* huart);

void HAL_UART_IRQHandler(UART_HandleTypeDef* huart);

// Weak defaults; the firmware supplies those it needs.
void HAL_UART_MspInit(UART_HandleTypeDef* huart);
void HAL_UART_RxCpltCallback(UART_HandleTypeDef* huart);
void HAL_UART_RxHalfCpltCallback(UART_HandleTypeDef* huart);
void HAL_UART_TxCpltCallback(UART_HandleTypeDef* huart);
void HAL_UART_TxHalfCpltCallback(UART_HandleTypeDef* huart);
void HAL_UART_ErrorCallback(UART_HandleTypeDef* huart);

}  // extern "C"
