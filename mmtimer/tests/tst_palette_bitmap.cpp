// The component's designer bitmap beside the unit: a 24 x 24, 16-colour Windows bitmap.
#include <QFile>
#include <QTest>
#include <QtEndian>

class TstPaletteBitmap : public QObject {
    Q_OBJECT

private slots:
    void headerFields()
    {
        QFile file(QStringLiteral(MMTIMER_BITMAP));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
        const QByteArray bytes = file.readAll();
        QVERIFY(bytes.size() >= 54);
        const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
        QCOMPARE(bytes.left(2), QByteArray("BM"));
        QCOMPARE(qFromLittleEndian<quint32>(p + 2), quint32(bytes.size()));
        QCOMPARE(qFromLittleEndian<quint32>(p + 14), 40u); // BITMAPINFOHEADER
        QCOMPARE(qFromLittleEndian<qint32>(p + 18), 24);   // width
        QCOMPARE(qFromLittleEndian<qint32>(p + 22), 24);   // height, bottom-up
        QCOMPARE(qFromLittleEndian<quint16>(p + 28), 4);   // bits per pixel
        QCOMPARE(qFromLittleEndian<quint32>(p + 30), 0u);  // uncompressed
        QCOMPARE(qFromLittleEndian<quint32>(p + 46), 16u); // colours used
        const quint32 offset = qFromLittleEndian<quint32>(p + 10);
        QCOMPARE(offset, 14u + 40u + 16u * 4u);
        QCOMPARE(quint32(bytes.size()) - offset, 24u * 12u); // 12 bytes a row, no padding
    }
};

QTEST_APPLESS_MAIN(TstPaletteBitmap)
#include "tst_palette_bitmap.moc"
