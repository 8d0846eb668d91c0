#pragma once

#include <QLineEdit>

// A read-only link field: any click copies the whole link to the
// clipboard instead of placing the cursor.
class QLineEdit2 : public QLineEdit
{
    Q_OBJECT

public:
    explicit QLineEdit2(QWidget *parent = nullptr);

signals:
    void copySharedLinkSuccess();

protected:
    void mousePressEvent(QMouseEvent *event) override;
};
