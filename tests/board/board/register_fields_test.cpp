// The field tables beside the rule tables: every modelled register has its
// fields, they fit the register without overlapping, every bit software can
// write lies in a named field, and the debugger's view reads without side effects.
#include <gtest/gtest.h>

#include "board/board.hpp"
#include "soc/register_fields.hpp"

namespace {

using namespace board;

TEST(RegisterFields, EveryRegisterOfEveryBlockIsCoveredByItsFields) {
    const Board b(Board::Config{}, nullptr);
    const std::vector<BlockView> blocks = b.blocks();
    ASSERT_EQ(blocks.size(), 9u);
    for (const BlockView& block : blocks) {
        const std::string_view kind = block_kind(block.name);
        for (const RegisterRule& rule : block.model->registers()) {
            SCOPED_TRACE(std::string(block.name) + " " + rule.name);
            const std::vector<Field> fields = fields_of(kind, rule);
            ASSERT_FALSE(fields.empty());
            std::uint32_t covered = 0;
            for (const Field& f : fields) {
                ASSERT_GE(f.width, 1u) << f.name;
                ASSERT_LE(f.lsb + f.width, 32u) << f.name;
                const std::uint32_t bits = static_cast<std::uint32_t>(((std::uint64_t{1} << f.width) - 1) << f.lsb);
                EXPECT_EQ(covered & bits, 0u) << f.name << " overlaps another field";
                covered |= bits;
            }
            EXPECT_EQ((rule.writable | rule.clear_by_zero) & ~covered, 0u) << "writable bits in no field";
            EXPECT_EQ(rule.reset & ~covered & ~rule.writable, 0u) << "reset bits in no field";
        }
    }
}

TEST(RegisterFields, AccessComesFromTheRuleTable) {
    struct Case {
        const char* kind;
        RegisterRule rule;
        const char* field;
        Access access;
    } cases[] = {
        {"I2C", {0x1C, "CCR", 0, 0xCFFF}, "CCR", Access::ReadWrite},
        {"I2C", {0x18, "SR2", 0, 0}, "BUSY", Access::ReadOnly},
        {"I2C", {0x14, "SR1", 0, 0, 0xDF00}, "AF", Access::ReadClearByZero},
        {"I2C", {0x14, "SR1", 0, 0, 0xDF00}, "SB", Access::ReadOnly},
        {"GPIO", {0x10, "BSRR", 0, 0}, "BR15", Access::WriteOnly},
        {"GPIO", {0x00, "CRL", 0x44444444, 0xFFFFFFFF}, "CNF7", Access::ReadWrite},
        {"GPIO", {0x04, "CRH", 0x44444444, 0xFFFFFFFF}, "MODE15", Access::ReadWrite},
        {"AFIO", {0x14, "EXTICR4", 0, 0xFFFF}, "EXTI13", Access::ReadWrite},
    };
    for (const Case& c : cases) {
        const std::vector<Field> fields = fields_of(c.kind, c.rule);
        const auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == c.field; });
        ASSERT_NE(it, fields.end()) << c.rule.name << " " << c.field;
        EXPECT_EQ(it->access, c.access) << c.rule.name << " " << c.field;
    }
    EXPECT_EQ(block_kind("GPIOC"), "GPIO");
    EXPECT_EQ(block_kind("USART2"), "USART");
    EXPECT_EQ(block_kind("FLASH"), "FLASH");
}

// Looking at I2C1 does not read it: SB set by a START is cleared by an SR1 read
// followed by a DR write (EV5), and the view's look at SR1 must not count as one.
TEST(RegisterFields, TheViewPeeksWithoutAReadsSideEffects) {
    Board b(Board::Config{}, nullptr);
    constexpr std::uint32_t kRcc = 0x21000, kI2c1 = 0x5400;
    b.periph_write(kRcc + rcc::APB1ENR, 4, rcc::APB1_I2C1);
    b.periph_write(kI2c1 + i2c::CR2, 4, 8);
    b.periph_write(kI2c1 + i2c::CCR, 4, 40);
    b.periph_write(kI2c1 + i2c::TRISE, 4, 9);
    b.periph_write(kI2c1 + i2c::CR1, 4, i2c::CR1_PE);
    b.periph_write(kI2c1 + i2c::CR1, 4, i2c::CR1_PE | i2c::CR1_START);
    const BlockView i2c1 = b.blocks()[1];
    ASSERT_STREQ(i2c1.name, "I2C1");
    for (int i = 0; i < 2000 && !(i2c1.model->peek(i2c::SR1) & i2c::SR1_SB); ++i) {
        b.timebase().add_cycles(80);
        b.sync();
    }
    ASSERT_NE(i2c1.model->peek(i2c::SR1) & i2c::SR1_SB, 0u);
    const std::string first = describe_block(i2c1), second = describe_block(i2c1);
    EXPECT_EQ(first, second);
    EXPECT_NE(first.find("SR1      0x40005414 = 0x00000001  SB=1 "), std::string::npos) << first;
    EXPECT_NE(first.find("CCR      0x4000541c = 0x00000028  CCR=0x28 DUTY=0 FS=0\n"), std::string::npos) << first;
    b.periph_write(kI2c1 + i2c::DR, 4, 0xA2);  // without an SR1 read before it: SB stays
    EXPECT_NE(i2c1.model->peek(i2c::SR1) & i2c::SR1_SB, 0u);
    // The bus read counts: then the DR write clears SB and sends the address.
    b.periph_read(kI2c1 + i2c::SR1, 4);
    b.periph_write(kI2c1 + i2c::DR, 4, 0xA2);
    EXPECT_EQ(i2c1.model->peek(i2c::SR1) & i2c::SR1_SB, 0u);
}

}  // namespace
