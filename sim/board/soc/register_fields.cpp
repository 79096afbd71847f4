#include "soc/register_fields.hpp"

#include <cstdio>

namespace board {
inline namespace soc {

namespace {

// A field as the tables below write it; `n` > 1 repeats it n times, `stride`
// bits apart, with the index appended (MODE0..MODE7).
struct FieldSpec {
    const char* name;
    unsigned lsb;
    unsigned width = 1;
    unsigned n = 1;
    unsigned stride = 0;
    bool write_only = false;  // the manual's "w": reads as 0, not in the rule's writable bits
    unsigned first = 0;       // the index of the first repetition
};

struct RegisterFields {
    const char* kind;
    const char* reg;
    std::vector<FieldSpec> fields;
};

// RM0008 (STM32F101xx-F107xx reference manual), the registers the board models.
const RegisterFields kFields[] = {
    // I2C (RM 26.6)
    {"I2C",
     "CR1",
     {{"PE", 0},
      {"SMBUS", 1},
      {"SMBTYPE", 3},
      {"ENARP", 4},
      {"ENPEC", 5},
      {"ENGC", 6},
      {"NOSTRETCH", 7},
      {"START", 8},
      {"STOP", 9},
      {"ACK", 10},
      {"POS", 11},
      {"PEC", 12},
      {"ALERT", 13},
      {"SWRST", 15}}},
    {"I2C", "CR2", {{"FREQ", 0, 6}, {"ITERREN", 8}, {"ITEVTEN", 9}, {"ITBUFEN", 10}, {"DMAEN", 11}, {"LAST", 12}}},
    {"I2C", "OAR1", {{"ADD", 0, 10}, {"BIT14", 14}, {"ADDMODE", 15}}},  // bit 14: kept at 1 by software
    {"I2C", "OAR2", {{"ENDUAL", 0}, {"ADD2", 1, 7}}},
    {"I2C", "DR", {{"DR", 0, 8}}},
    {"I2C",
     "SR1",
     {{"SB", 0},
      {"ADDR", 1},
      {"BTF", 2},
      {"ADD10", 3},
      {"STOPF", 4},
      {"RxNE", 6},
      {"TxE", 7},
      {"BERR", 8},
      {"ARLO", 9},
      {"AF", 10},
      {"OVR", 11},
      {"PECERR", 12},
      {"TIMEOUT", 14},
      {"SMBALERT", 15}}},
    {"I2C",
     "SR2",
     {{"MSL", 0},
      {"BUSY", 1},
      {"TRA", 2},
      {"GENCALL", 4},
      {"SMBDEFAULT", 5},
      {"SMBHOST", 6},
      {"DUALF", 7},
      {"PEC", 8, 8}}},
    {"I2C", "CCR", {{"CCR", 0, 12}, {"DUTY", 14}, {"FS", 15}}},
    {"I2C", "TRISE", {{"TRISE", 0, 6}}},
    // USART (RM 27.6)
    {"USART",
     "SR",
     {{"PE", 0},
      {"FE", 1},
      {"NE", 2},
      {"ORE", 3},
      {"IDLE", 4},
      {"RXNE", 5},
      {"TC", 6},
      {"TXE", 7},
      {"LBD", 8},
      {"CTS", 9}}},
    {"USART", "DR", {{"DR", 0, 9}}},
    {"USART", "BRR", {{"DIV_Fraction", 0, 4}, {"DIV_Mantissa", 4, 12}}},
    {"USART",
     "CR1",
     {{"SBK", 0},
      {"RWU", 1},
      {"RE", 2},
      {"TE", 3},
      {"IDLEIE", 4},
      {"RXNEIE", 5},
      {"TCIE", 6},
      {"TXEIE", 7},
      {"PEIE", 8},
      {"PS", 9},
      {"PCE", 10},
      {"WAKE", 11},
      {"M", 12},
      {"UE", 13}}},
    {"USART",
     "CR2",
     {{"ADD", 0, 4},
      {"LBDL", 5},
      {"LBDIE", 6},
      {"LBCL", 8},
      {"CPHA", 9},
      {"CPOL", 10},
      {"CLKEN", 11},
      {"STOP", 12, 2},
      {"LINEN", 14}}},
    {"USART",
     "CR3",
     {{"EIE", 0},
      {"IREN", 1},
      {"IRLP", 2},
      {"HDSEL", 3},
      {"NACK", 4},
      {"SCEN", 5},
      {"DMAR", 6},
      {"DMAT", 7},
      {"RTSE", 8},
      {"CTSE", 9},
      {"CTSIE", 10}}},
    {"USART", "GTPR", {{"PSC", 0, 8}, {"GT", 8, 8}}},
    // GPIO (RM 9.2)
    {"GPIO", "CRL", {{"MODE", 0, 2, 8, 4}, {"CNF", 2, 2, 8, 4}}},
    {"GPIO", "CRH", {{"MODE", 0, 2, 8, 4, false, 8}, {"CNF", 2, 2, 8, 4, false, 8}}},
    {"GPIO", "IDR", {{"IDR", 0, 1, 16, 1}}},
    {"GPIO", "ODR", {{"ODR", 0, 1, 16, 1}}},
    {"GPIO", "BSRR", {{"BS", 0, 1, 16, 1, true}, {"BR", 16, 1, 16, 1, true}}},
    {"GPIO", "BRR", {{"BR", 0, 1, 16, 1, true}}},
    {"GPIO", "LCKR", {{"LCK", 0, 1, 16, 1}, {"LCKK", 16}}},
    // AFIO (RM 9.4)
    {"AFIO", "EVCR", {{"PIN", 0, 4}, {"PORT", 4, 3}, {"EVOE", 7}}},
    {"AFIO",
     "MAPR",
     {{"SPI1_REMAP", 0},
      {"I2C1_REMAP", 1},
      {"USART1_REMAP", 2},
      {"USART2_REMAP", 3},
      {"USART3_REMAP", 4, 2},
      {"TIM1_REMAP", 6, 2},
      {"TIM2_REMAP", 8, 2},
      {"TIM3_REMAP", 10, 2},
      {"TIM4_REMAP", 12},
      {"CAN_REMAP", 13, 2},
      {"PD01_REMAP", 15},
      {"TIM5CH4_IREMAP", 16},
      {"ADC1_ETRGINJ_REMAP", 17},
      {"ADC1_ETRGREG_REMAP", 18},
      {"ADC2_ETRGINJ_REMAP", 19},
      {"ADC2_ETRGREG_REMAP", 20},
      {"SWJ_CFG", 24, 3, 1, 0, true}}},
    {"AFIO", "EXTICR1", {{"EXTI", 0, 4, 4, 4}}},
    {"AFIO", "EXTICR2", {{"EXTI", 0, 4, 4, 4, false, 4}}},
    {"AFIO", "EXTICR3", {{"EXTI", 0, 4, 4, 4, false, 8}}},
    {"AFIO", "EXTICR4", {{"EXTI", 0, 4, 4, 4, false, 12}}},
    {"AFIO",
     "MAPR2",
     {{"TIM9_REMAP", 5},
      {"TIM10_REMAP", 6},
      {"TIM11_REMAP", 7},
      {"TIM13_REMAP", 8},
      {"TIM14_REMAP", 9},
      {"FSMC_NADV", 10}}},
    // RCC (RM 7.3)
    {"RCC",
     "CR",
     {{"HSION", 0},
      {"HSIRDY", 1},
      {"HSITRIM", 3, 5},
      {"HSICAL", 8, 8},
      {"HSEON", 16},
      {"HSERDY", 17},
      {"HSEBYP", 18},
      {"CSSON", 19},
      {"PLLON", 24},
      {"PLLRDY", 25}}},
    {"RCC",
     "CFGR",
     {{"SW", 0, 2},
      {"SWS", 2, 2},
      {"HPRE", 4, 4},
      {"PPRE1", 8, 3},
      {"PPRE2", 11, 3},
      {"ADCPRE", 14, 2},
      {"PLLSRC", 16},
      {"PLLXTPRE", 17},
      {"PLLMUL", 18, 4},
      {"USBPRE", 22},
      {"MCO", 24, 3}}},
    {"RCC",
     "CIR",
     {{"LSIRDYF", 0},
      {"LSERDYF", 1},
      {"HSIRDYF", 2},
      {"HSERDYF", 3},
      {"PLLRDYF", 4},
      {"CSSF", 7},
      {"LSIRDYIE", 8},
      {"LSERDYIE", 9},
      {"HSIRDYIE", 10},
      {"HSERDYIE", 11},
      {"PLLRDYIE", 12},
      {"LSIRDYC", 16, 1, 1, 0, true},
      {"LSERDYC", 17, 1, 1, 0, true},
      {"HSIRDYC", 18, 1, 1, 0, true},
      {"HSERDYC", 19, 1, 1, 0, true},
      {"PLLRDYC", 20, 1, 1, 0, true},
      {"CSSC", 23, 1, 1, 0, true}}},
    {"RCC",
     "APB2RSTR",
     {{"AFIORST", 0},
      {"IOPARST", 2},
      {"IOPBRST", 3},
      {"IOPCRST", 4},
      {"IOPDRST", 5},
      {"IOPERST", 6},
      {"IOPFRST", 7},
      {"IOPGRST", 8},
      {"ADC1RST", 9},
      {"ADC2RST", 10},
      {"TIM1RST", 11},
      {"SPI1RST", 12},
      {"TIM8RST", 13},
      {"USART1RST", 14},
      {"ADC3RST", 15},
      {"TIM9RST", 19},
      {"TIM10RST", 20},
      {"TIM11RST", 21}}},
    {"RCC", "APB1RSTR", {{"TIM2RST", 0},   {"TIM3RST", 1},  {"TIM4RST", 2},    {"TIM5RST", 3},    {"TIM6RST", 4},
                         {"TIM7RST", 5},   {"TIM12RST", 6}, {"TIM13RST", 7},   {"TIM14RST", 8},   {"WWDGRST", 11},
                         {"SPI2RST", 14},  {"SPI3RST", 15}, {"USART2RST", 17}, {"USART3RST", 18}, {"UART4RST", 19},
                         {"UART5RST", 20}, {"I2C1RST", 21}, {"I2C2RST", 22},   {"USBRST", 23},    {"CANRST", 25},
                         {"BKPRST", 27},   {"PWRRST", 28},  {"DACRST", 29}}},
    {"RCC",
     "AHBENR",
     {{"DMA1EN", 0}, {"DMA2EN", 1}, {"SRAMEN", 2}, {"FLITFEN", 4}, {"CRCEN", 6}, {"FSMCEN", 8}, {"SDIOEN", 10}}},
    {"RCC",
     "APB2ENR",
     {{"AFIOEN", 0},
      {"IOPAEN", 2},
      {"IOPBEN", 3},
      {"IOPCEN", 4},
      {"IOPDEN", 5},
      {"IOPEEN", 6},
      {"IOPFEN", 7},
      {"IOPGEN", 8},
      {"ADC1EN", 9},
      {"ADC2EN", 10},
      {"TIM1EN", 11},
      {"SPI1EN", 12},
      {"TIM8EN", 13},
      {"USART1EN", 14},
      {"ADC3EN", 15},
      {"TIM9EN", 19},
      {"TIM10EN", 20},
      {"TIM11EN", 21}}},
    {"RCC", "APB1ENR", {{"TIM2EN", 0},   {"TIM3EN", 1},  {"TIM4EN", 2},    {"TIM5EN", 3},    {"TIM6EN", 4},
                        {"TIM7EN", 5},   {"TIM12EN", 6}, {"TIM13EN", 7},   {"TIM14EN", 8},   {"WWDGEN", 11},
                        {"SPI2EN", 14},  {"SPI3EN", 15}, {"USART2EN", 17}, {"USART3EN", 18}, {"UART4EN", 19},
                        {"UART5EN", 20}, {"I2C1EN", 21}, {"I2C2EN", 22},   {"USBEN", 23},    {"CANEN", 25},
                        {"BKPEN", 27},   {"PWREN", 28},  {"DACEN", 29}}},
    {"RCC", "BDCR", {{"LSEON", 0}, {"LSERDY", 1}, {"LSEBYP", 2}, {"RTCSEL", 8, 2}, {"RTCEN", 15}, {"BDRST", 16}}},
    {"RCC",
     "CSR",
     {{"LSION", 0},
      {"LSIRDY", 1},
      {"RMVF", 24},
      {"PINRSTF", 26},
      {"PORRSTF", 27},
      {"SFTRSTF", 28},
      {"IWDGRSTF", 29},
      {"WWDGRSTF", 30},
      {"LPWRRSTF", 31}}},
    // FLASH (RM 3.3.3 and PM0075)
    {"FLASH", "ACR", {{"LATENCY", 0, 3}, {"HLFCYA", 3}, {"PRFTBE", 4}, {"PRFTBS", 5}}},
    {"FLASH", "KEYR", {{"FKEYR", 0, 32, 1, 0, true}}},
    {"FLASH", "OPTKEYR", {{"OPTKEYR", 0, 32, 1, 0, true}}},
    {"FLASH", "SR", {{"BSY", 0}, {"PGERR", 2}, {"WRPRTERR", 4}, {"EOP", 5}}},
    {"FLASH",
     "CR",
     {{"PG", 0},
      {"PER", 1},
      {"MER", 2},
      {"OPTPG", 4},
      {"OPTER", 5},
      {"STRT", 6},
      {"LOCK", 7},
      {"OPTWRE", 9},
      {"ERRIE", 10},
      {"EOPIE", 12}}},
    {"FLASH", "AR", {{"FAR", 0, 32, 1, 0, true}}},
    {"FLASH",
     "OBR",
     {{"OPTERR", 0},
      {"RDPRT", 1},
      {"WDG_SW", 2},
      {"nRST_STOP", 3},
      {"nRST_STDBY", 4},
      {"USER_unused", 5, 5},
      {"Data0", 10, 8},
      {"Data1", 18, 8}}},
    {"FLASH", "WRPR", {{"WRP", 0, 32}}},
};

std::uint32_t mask_of(unsigned lsb, unsigned width) { return (width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1) << lsb; }

Access access_of(const RegisterRule& rule, std::uint32_t bits, bool write_only) {
    if (write_only) return Access::WriteOnly;
    if ((rule.clear_by_zero & bits) == bits) return Access::ReadClearByZero;
    if ((rule.writable & bits) == 0 && (rule.clear_by_zero & bits) == 0) return Access::ReadOnly;
    return Access::ReadWrite;
}

std::string hex(std::uint32_t v, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, v);
    return text;
}

}  // namespace

std::string_view block_kind(std::string_view name) {
    if (name.substr(0, 4) == "GPIO") return "GPIO";
    while (!name.empty() && name.back() >= '0' && name.back() <= '9') name.remove_suffix(1);
    return name;
}

std::vector<Field> fields_of(std::string_view kind, const RegisterRule& rule) {
    std::vector<Field> out;
    for (const RegisterFields& r : kFields) {
        if (r.kind != kind || std::string_view(r.reg) != rule.name) continue;
        for (const FieldSpec& f : r.fields)
            for (unsigned i = 0; i < f.n; ++i) {
                const unsigned lsb = f.lsb + i * f.stride;
                std::string name = f.name;
                if (f.n > 1) name += std::to_string(f.first + i);
                out.push_back({name, lsb, f.width, access_of(rule, mask_of(lsb, f.width), f.write_only)});
            }
    }
    return out;
}

Access register_access(std::string_view kind, const RegisterRule& rule) {
    bool read = false, write = false;
    for (const Field& f : fields_of(kind, rule)) {
        read = read || f.access != Access::WriteOnly;
        write = write || f.access != Access::ReadOnly;
    }
    if (read && write) return Access::ReadWrite;
    if (write) return Access::WriteOnly;
    return Access::ReadOnly;
}

std::string describe_block(const BlockView& block) {
    const RegisterTable table = block.model->registers();
    std::string text = std::string(block.name) + " at " + hex(block.address, 8) +
                       (block.clocked ? "" : " (clock off: the bus reads 0, the values are the block's own)") + "\n";
    const std::string_view kind = block_kind(block.name);
    for (const RegisterRule& rule : table) {
        const Access access = register_access(kind, rule);
        const std::uint32_t value = access == Access::WriteOnly ? 0 : block.model->peek(rule.offset);
        char head[96];
        std::snprintf(head, sizeof head, "%-8s %s = %s%s", rule.name, hex(block.address + rule.offset, 8).c_str(),
                      hex(value, 8).c_str(), access == Access::WriteOnly ? " (write-only)" : "");
        text += head;
        std::string line;
        for (const Field& f : fields_of(kind, rule)) {
            if (f.access == Access::WriteOnly) continue;
            const std::uint32_t v = (value & mask_of(f.lsb, f.width)) >> f.lsb;
            line += " " + f.name + "=" + (f.width == 1 ? std::to_string(v) : hex(v, 1));
        }
        text += line.empty() ? "\n" : " " + line + "\n";
    }
    return text;
}

}  // namespace soc
}  // namespace board
